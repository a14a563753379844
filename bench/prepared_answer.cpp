/*
 * Builds one large XML-RPC answer and serves it to every request with only the request's id
 * replaced. PrepareGetPatchAnswer base64s pseudo-random patch bytes into an inner response
 * document, base64s that document into the outer envelope, and leaves 48 'A' characters where the
 * id's base64 belongs, recording their offset. SplicingHandler wraps that body into a full HTTP
 * response once and overwrites those 48 characters for each request.
 */
#include "bench/prepared_answer.h"

#include <cstdint>
#include <memory>

#include "starter/net/base64.h"

namespace zolm::bench {

namespace peers = https::testing;
using starter::Base64Decode;
using starter::Base64Encode;

PreparedAnswer PrepareGetPatchAnswer(const char *method, size_t patchBytes, std::string_view addAttributes) {
    std::string patch(patchBytes, '\0');
    uint32_t state = 12345;
    for (char &byte : patch) {
        // A fixed seed makes the patch bytes the same on every run.
        state = state * 1103515245 + 12345;
        byte = static_cast<char>(state >> 23);
    }
    std::string patchText = Base64Encode(patch);
    patch.clear();
    patch.shrink_to_fit();
    PreparedAnswer prepared;
    prepared.patchTextBytes = patchText.size();
    // Spaces inserted after the element name (offset 9 is just past "<response") pad the prefix to
    // a multiple of 3 bytes. Its base64 then ends on a whole group, so the id's 36 bytes encode on
    // their own to exactly 48 characters with no padding.
    std::string prefix = std::string("<response type=\"") + method + "\" id=\"1\" request-id=\"";
    while (prefix.size() % 3 != 0) prefix.insert(9, " ");
    std::string rest = "\"><patch version=\"00000002\"><add name=\"app.bin\"" + std::string(addAttributes) + ">" +
                       patchText + "</add></patch></response>";
    patchText.clear();
    patchText.shrink_to_fit();
    std::string head = "<?xml version=\"1.0\"?><methodResponse><params><param><value><string>" + Base64Encode(prefix);
    prepared.idAt = head.size();
    prepared.body =
        head + std::string(48, 'A') + Base64Encode(rest) + "</string></value></param></params></methodResponse>";
    return prepared;
}

peers::TestServer::Handler SplicingHandler(const PreparedAnswer &prepared) {
    auto answer = std::make_shared<std::string>(peers::Response(200, "Content-Type: text/xml\r\n", prepared.body));
    // The body ends the response, so its start is the response size minus the body size; idAt is
    // then added to that start.
    const size_t answerIdAt = answer->size() - prepared.body.size() + prepared.idAt;
    return [answer, answerIdAt](const peers::ReceivedRequest &request) {
        size_t from = request.body.find("<string>");
        size_t to = request.body.find("</string>");
        if (from == std::string::npos || to == std::string::npos) return peers::Response(400, "", "");
        auto inner = Base64Decode(request.body.substr(from + 8, to - from - 8));
        if (!inner) return peers::Response(400, "", "");
        std::string document(reinterpret_cast<const char *>(inner->data()), inner->size());
        size_t id = document.find(" id=\"");
        if (id == std::string::npos || id + 5 + 36 > document.size()) return peers::Response(400, "", "");
        // Base64 of 36 bytes is 48 characters, the same as the hole, so the Content-Length already
        // in the response stays right.
        answer->replace(answerIdAt, 48, Base64Encode(document.substr(id + 5, 36)));
        return *answer;
    };
}

}  // namespace zolm::bench
