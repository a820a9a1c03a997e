/*
 * Sends GET and POST requests to keyvaned's HTTP API through one libcurl easy handle per object.
 * The constructor runs libcurl's process-wide set-up, trims the base URL and makes the handle. Get
 * and Post both call Send, which resets the handle, sets headers and options, performs the request
 * and returns status, content type and body. Transport failures are thrown as ApiClientError,
 * while HTTP error statuses come back in the answer for ProblemText to put into words.
 */
#include "client/ApiClient.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>

namespace keyvane {
namespace {

// libcurl wants its global set-up done once, before any handle, and not
// concurrently; a function-local static gives both.
void InitCurlOnce() {
    // The static keeps the first result, so a failed set-up makes every later construction throw
    // the same error.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
        throw ApiClientError(std::string("libcurl: ") + curl_easy_strerror(init));
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void Add(const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list as it was. The list is
        // therefore replaced only when it grew, and the destructor still frees it.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown)
            throw ApiClientError("libcurl: out of memory for a header");
        list = grown;
    }
};

} // namespace

std::string ApiAnswer::ProblemText() const {
    // Parsed without exceptions, so text that is not JSON yields a non-object and falls to the raw
    // form. Status 500 with body "oops" gives "500: oops", while 404 with {"title":"Not
    // Found","detail":"x"} gives "404 Not Found: x".
    const nlohmann::json doc = nlohmann::json::parse(Body, nullptr, false);
    if (!doc.is_object() || !doc.contains("title"))
        return std::to_string(Status) + (Body.empty() ? "" : ": " + Body);
    std::string text = std::to_string(Status) + " " + doc.value("title", "");
    if (doc.contains("detail") && doc["detail"].is_string())
        text += ": " + doc["detail"].get<std::string>();
    return text;
}

struct ApiClient::Impl {
    Settings settings;
    CURL* handle = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    ~Impl() {
        if (handle)
            curl_easy_cleanup(handle);
    }
};

ApiClient::ApiClient(Settings settings) : impl_(std::make_unique<Impl>()) {
    InitCurlOnce();
    impl_->settings = std::move(settings);
    while (!impl_->settings.Url.empty() && impl_->settings.Url.back() == '/')
        impl_->settings.Url.pop_back();
    impl_->handle = curl_easy_init();
    if (!impl_->handle)
        throw ApiClientError("libcurl: no handle");
}

ApiClient::~ApiClient() = default;

ApiAnswer ApiClient::Get(const std::string& path) {
    return Send("GET", path, nullptr, {});
}

ApiAnswer ApiClient::Post(const std::string& path, const std::string& jsonBody,
                          const std::vector<std::string>& headers) {
    return Send("POST", path, &jsonBody, headers);
}

ApiAnswer ApiClient::Send(const std::string& method, const std::string& path,
                          const std::string* body, const std::vector<std::string>& headers) {
    CURL* h = impl_->handle;
    const Settings& s = impl_->settings;
    // Options left from the request before would leak into this one; the
    // kept-alive connection survives the reset.
    curl_easy_reset(h);
    const std::string url = s.Url + path;
    HeaderList list;
    if (!s.Token.empty())
        list.Add("Authorization: Bearer " + s.Token);
    list.Add("Accept: application/json");
    // No "Expect: 100-continue" round trip before a small body.
    list.Add("Expect:");
    if (body)
        list.Add("Content-Type: application/json");
    for (const std::string& line : headers)
        list.Add(line);

    ApiAnswer answer;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.Body);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.Timeout.count()));
    if (!s.CaCertFile.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, s.CaCertFile.c_str());
    if (body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying the data, and the caller's string stays alive
        // until Send returns. The explicit size means no zero byte is sought.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Cleared so that a message from an earlier request is never reported; when libcurl writes
    // none, the code's own text is used instead.
    impl_->error[0] = '\0';
    const CURLcode done = curl_easy_perform(h);
    if (done != CURLE_OK)
        throw ApiClientError(url + ": " +
                             (impl_->error[0] ? impl_->error : curl_easy_strerror(done)));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.Status);
    char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        answer.ContentType = type;
    return answer;
}

std::string ApiClient::NewIdempotencyKey() {
    std::random_device device;
    std::string key;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        // Four 32-bit draws of eight zero-padded hex digits each make 32 characters: 0x1a prints
        // as "0000001a".
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
        key += part;
    }
    return key;
}

} // namespace keyvane
