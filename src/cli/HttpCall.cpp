/*
 * The shared plumbing of the http commands: the option groups they list, the path of an encoder,
 * and CallApi. CallApi builds ApiClient settings from the invocation, picks the token, sends one
 * GET or POST and turns the answer into an exit code. The token comes from --token-file, else
 * --token, else KEYVANE_TOKEN, and giving both options is a usage error. A client error exits with
 * ExitNoReply. A non-2xx answer prints its problem text and exits with ExitFailed. A 2xx answer
 * prints its body, when it has one, and exits with ExitOk.
 */
#include "cli/HttpCall.h"

#include "cli/ExitStatus.h"
#include "client/ApiClient.h"

#include <cstdlib>
#include <fstream>
#include <ostream>

namespace keyvane {
namespace {

// Only the first line of the file counts; a file that cannot be opened, or is empty, is a usage
// error. Trailing carriage returns and spaces are stripped, so a file saved with CRLF line ends
// still gives the bare token.
std::string ReadTokenFile(const std::string& path) {
    std::ifstream in(path);
    std::string token;
    if (!in || !std::getline(in, token))
        throw UsageError("--token-file: cannot read " + path);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    return token;
}

} // namespace

const char* const ApiExitStatus =
    "0 for a 2xx answer, its JSON printed; 1 for any other, the problem's title and detail on "
    "standard error; 2 when no answer came (refused, TLS failed, or no answer in time)";

const CommandOption HttpCall::Encoder{"--encoder", "N", "the encoder (default 1)",
                                      NumberRange{1, 1000000}};

// Built once, on first use. The default shown for --url is read from a default-constructed
// ApiClient::Settings, so the help follows the client's own default.
const OptionGroup& HttpCall::Options() {
    static const OptionGroup group{
        "Options of http, for each of its commands",
        {
            {"--url", "URL", "the API (default " + ApiClient::Settings{}.Url + ")"},
            {"--token-file", "FILE", "the bearer token is the first line of FILE"},
            {"--token", "TOKEN",
             "the bearer token; other users of the machine see a process's arguments, so "
             "prefer the environment variable KEYVANE_TOKEN (used when neither is given) or "
             "--token-file"},
            {"--cacert", "FILE", "the PEM certificate to trust for https (default: the system's)"},
        }};
    return group;
}

const OptionGroup& HttpCall::EncoderOptions() {
    static const OptionGroup group{"Options of http read and http erase", {Encoder}};
    return group;
}

// The encoder number falls back to 1 when --encoder is absent; for example, --encoder 3 gives
// "/v1/encoders/3".
std::string EncoderPath(const Invocation& call) {
    return "/v1/encoders/" + std::to_string(call.Number(HttpCall::Encoder.Name, 1));
}

int CallApi(const Invocation& call, const std::string& method, const std::string& path,
            const std::string& body, const std::vector<std::string>& headers) {
    ApiClient::Settings settings;
    settings.Timeout = std::chrono::seconds(call.TimeoutSeconds());
    settings.Url = call.Value("--url").value_or(settings.Url);
    settings.CaCertFile = call.Value("--cacert").value_or("");
    // Giving both options is refused before either is read, even though --token-file would
    // otherwise win in the chain below.
    if (call.Given("--token-file") && call.Given("--token"))
        throw UsageError("give --token or --token-file, not both");
    if (const auto file = call.Value("--token-file"))
        settings.Token = ReadTokenFile(*file);
    else if (const auto token = call.Value("--token"))
        settings.Token = *token;
    else if (const char* fromEnvironment = std::getenv("KEYVANE_TOKEN"))
        settings.Token = fromEnvironment;

    ApiAnswer answer;
    // Only ApiClientError counts as "no answer". The client is also constructed inside the try, so
    // an ApiClientError thrown while building it maps to ExitNoReply as well.
    try {
        ApiClient client(settings);
        // Any method other than "GET" is sent as a POST with the body and headers; a GET sends
        // neither.
        answer = method == "GET" ? client.Get(path) : client.Post(path, body, headers);
    } catch (const ApiClientError& e) {
        call.Err() << "keyvane-client: no answer: " << e.what() << '\n';
        return ExitNoReply;
    }
    if (!answer.Ok()) {
        call.Err() << "keyvane-client: " << answer.ProblemText() << '\n';
        return ExitFailed;
    }
    // An empty 2xx body prints nothing, not even a newline.
    if (!answer.Body.empty())
        call.Out() << answer.Body << '\n';
    return ExitOk;
}

} // namespace keyvane
