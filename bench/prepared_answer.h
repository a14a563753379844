// A large "Versions.GetPatch" answer made once and served to every request with only its request
// id put in, so the benchmark's server costs the same for the call and its baseline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "testing/net_peers.h"

namespace zolm::bench {

struct PreparedAnswer {
    std::string body;       // the XML-RPC answer document
    size_t idAt = 0;        // where the 48 base64 characters of the request id go in body
    size_t patchTextBytes;  // the base64 text of the one entry's data
};

// An answer whose patch adds one file of patchBytes pseudo-random bytes; addAttributes go into the
// entry's start tag after its name. The request id sits at an offset divisible by 3 in the inner
// document, so its base64 can be put into the prepared body.
PreparedAnswer PrepareGetPatchAnswer(const char *method, size_t patchBytes, std::string_view addAttributes);

// The server's handler: the whole HTTP answer with the request's id spliced in; 400 for a request
// without one.
https::testing::TestServer::Handler SplicingHandler(const PreparedAnswer &prepared);

}  // namespace zolm::bench
