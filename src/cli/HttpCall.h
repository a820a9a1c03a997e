#pragma once

#include "cli/CommandLine.h"

#include <string>
#include <vector>

namespace keyvane {

// What the http commands share: the API and the token (Options of http),
// the encoder they name, and one call whose answer is printed.
struct HttpCall {
    // --url, --token-file, --token and --cacert.
    static const OptionGroup& Options();
    // --encoder N, 1 unless given.
    static const CommandOption Encoder;
    // What read and erase take: --encoder alone.
    static const OptionGroup& EncoderOptions();
};

// One request to the API that the options name, with the token of
// --token, --token-file or KEYVANE_TOKEN; the answer's JSON is printed, or
// the problem's title and detail on standard error. The exit code says
// which.
int CallApi(const Invocation& call, const std::string& method, const std::string& path,
            const std::string& body = {}, const std::vector<std::string>& headers = {});

// "/v1/encoders/N", N from --encoder.
std::string EncoderPath(const Invocation& call);

// What the exit codes of the http commands say.
extern const char* const ApiExitStatus;

} // namespace keyvane
