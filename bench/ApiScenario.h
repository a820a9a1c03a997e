#pragma once

#include "BenchLoad.h"

// One desk with its XML port and its API, the records on (the API keeps its
// idempotency keys there): IssueCard against POST /v1/keys and ReadCard
// against GET /v1/encoders/1/card, over HTTP and then HTTPS with a
// certificate made here, at 1 and 16 clients. Each XML request has a
// connection of its own, as the PMS's have; each API client thread keeps
// one libcurl handle and so its connection alive. The API answers 409 at
// once while the encoder serves another request: counted as busy, not
// timed. Prints its own table.
namespace keyvane::bench {

void ApiRows(const BenchRun& run);

} // namespace keyvane::bench
