#include "common/NetErrorText.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>

using namespace keyvane;

// The errors a link to the PMS meets, in Chinese; the rest as the C library
// has them.
TEST(NetErrorText, ErrnoAndResolverErrorsInChinese) {
    const struct {
        int Code;
        bool Resolver;
        const char* Chinese; // null: the C library's own text
    } cases[] = {
        {ECONNREFUSED, false, "连接被拒绝"},
        {ETIMEDOUT, false, "连接超时"},
        {EHOSTUNREACH, false, "无法到达主机"},
        {ENETUNREACH, false, "网络不可达"},
        {ECONNRESET, false, "连接被对方重置"},
        {EPIPE, false, "连接已断开"},
        {EDOM, false, nullptr},
        {EAI_NONAME, true, "无法解析主机名"},
        {EAI_AGAIN, true, "域名解析暂时失败"},
        {EAI_FAIL, true, "域名解析失败"},
        {EAI_BADFLAGS, true, nullptr},
    };
    for (const auto& c : cases) {
        const std::string english = c.Resolver ? ::gai_strerror(c.Code) : std::strerror(c.Code);
        const std::string shown = c.Resolver ? AddressErrorText(c.Code) : NetErrorText(c.Code);
        EXPECT_EQ(shown, c.Chinese ? c.Chinese : english) << english;
        // In a line made from what the socket call said.
        EXPECT_EQ(ChineseNetErrors("FIAS链路：无法连接PMS pms:5010（" + english + "），1 s后重试"),
                  "FIAS链路：无法连接PMS pms:5010（" + shown + "），1 s后重试")
            << english;
    }
}

// Each text is taken whole, however often it comes; nothing else changes.
TEST(NetErrorText, LinesKeepTheirOtherText) {
    const std::string refused = std::strerror(ECONNREFUSED);
    const std::string noName = ::gai_strerror(EAI_NONAME);
    EXPECT_EQ(ChineseNetErrors(refused + " / " + refused), "连接被拒绝 / 连接被拒绝");
    EXPECT_EQ(ChineseNetErrors("pms.example: " + noName), "pms.example: 无法解析主机名");
    EXPECT_EQ(ChineseNetErrors("FIAS链路已连通"), "FIAS链路已连通");
    EXPECT_EQ(ChineseNetErrors(""), "");
    EXPECT_EQ(ChineseNetErrors("the PMS closed the connection"), "the PMS closed the connection");
}
