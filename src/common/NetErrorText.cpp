/*
 * Gives Chinese texts for common socket errno values and getaddrinfo codes, taken from two tables,
 * and otherwise falls back to the C library's own text. ChineseNetErrors builds pairs from the
 * library texts for the same codes at call time, so a message already written in the library's
 * words can be turned into the Chinese ones.
 */
#include "common/NetErrorText.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace keyvane {
namespace {

struct Known {
    int Code;
    const char* Chinese;
};

// What a link to the PMS, a desk or a database meets.
constexpr Known Errnos[] = {
    {ECONNREFUSED, "连接被拒绝"},
    {ETIMEDOUT, "连接超时"},
    {EHOSTUNREACH, "无法到达主机"},
    {ENETUNREACH, "网络不可达"},
    {ENETDOWN, "网络已断开"},
    {EHOSTDOWN, "主机已关机"},
    {ECONNRESET, "连接被对方重置"},
    {ECONNABORTED, "连接被中止"},
    {EPIPE, "连接已断开"},
    {EADDRNOTAVAIL, "本机没有这个地址"},
    {EADDRINUSE, "地址已被占用"},
    {EACCES, "没有权限"},
    {EPERM, "操作不被允许（可能被防火墙拦截）"},
    {EMFILE, "打开的文件过多"},
    {ENFILE, "系统打开的文件过多"},
    {ENOBUFS, "系统缓冲区不足"},
    {ENOMEM, "内存不足"},
};

constexpr Known GaiErrors[] = {
    {EAI_NONAME, "无法解析主机名"},
    {EAI_AGAIN, "域名解析暂时失败"},
    {EAI_FAIL, "域名解析失败"},
#ifdef EAI_NODATA
    {EAI_NODATA, "这个主机名没有地址"},
#endif
#ifdef EAI_ADDRFAMILY
    {EAI_ADDRFAMILY, "这个主机名没有所需类型的地址"},
#endif
    {EAI_SERVICE, "端口无效"},
    {EAI_MEMORY, "内存不足"},
};

// A linear search that returns the first match, or nullptr when the code is absent.
template <std::size_t N> const char* Find(const Known (&table)[N], int code) {
    for (const Known& k : table)
        if (k.Code == code)
            return k.Chinese;
    return nullptr;
}

} // namespace

std::string NetErrorText(int error) {
    if (const char* chinese = Find(Errnos, error))
        return chinese;
    return std::strerror(error);
}

std::string AddressErrorText(int gaiError) {
    if (const char* chinese = Find(GaiErrors, gaiError))
        return chinese;
    return ::gai_strerror(gaiError);
}

std::string ChineseNetErrors(std::string_view text) {
    struct Pair {
        std::string From;
        const char* To;
    };
    std::vector<Pair> pairs;
    for (const Known& k : Errnos)
        pairs.push_back({std::strerror(k.Code), k.Chinese});
    for (const Known& k : GaiErrors)
        pairs.push_back({::gai_strerror(k.Code), k.Chinese});
    // The longer first, so that no text is taken for a shorter one inside it.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.From.size() > b.From.size(); });
    std::string out(text);
    for (const Pair& p : pairs) {
        // An empty text would match at every position.
        if (p.From.empty())
            continue;
        // The search resumes after the inserted Chinese text, so it is never searched again.
        for (std::size_t at = out.find(p.From); at != std::string::npos;
             at = out.find(p.From, at + std::strlen(p.To)))
            out.replace(at, p.From.size(), p.To);
    }
    return out;
}

} // namespace keyvane
