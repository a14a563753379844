// The spliceable layout of inner answer documents.
#include "answer_layout.h"

#include "starter/net/base64.h"
#include "starter/net/xmlrpc_call.h"

namespace zolm::updateserver {

namespace {

// Blanks up to the next multiple of three bytes.
void PadTo3(std::string &text, size_t keep = 0) {
    while ((text.size() + keep) % 3 != 0) text += ' ';
}

}  // namespace

std::string InnerHead(std::string_view method) {
    std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><response type=\"" + starter::XmlEscape(method) + "\"";
    // The blanks go after the type attribute, where XML allows white space inside the start tag.
    PadTo3(head);
    return head;
}

std::string IdBlock(std::string_view requestId, uint64_t answerNumber) {
    std::string block =
        " request-id=\"" + starter::XmlEscape(requestId) + "\" id=\"" + std::to_string(answerNumber) + "\"";
    // keep = 1 counts the ">" added after the padding. For example, a 40-byte block: (40+1) % 3 is
    // 2, so one blank is added, and 41 bytes plus ">" make 42.
    PadTo3(block, 1);
    return block + ">";
}

std::string InnerBody(std::string_view content) { return std::string(content) + "</response>"; }

std::string WholeAnswer(std::string_view method, std::string_view requestId, uint64_t answerNumber,
                        std::string_view content) {
    // The three encodings join into one valid base64 text only because the first two pieces are
    // whole multiples of three bytes, so neither ends with "=" padding.
    return std::string(kEnvelopeHead) + starter::Base64Encode(InnerHead(method)) +
           starter::Base64Encode(IdBlock(requestId, answerNumber)) + starter::Base64Encode(InnerBody(content)) +
           std::string(kEnvelopeTail);
}

std::string Fault(const std::string &text) {
    // The text is XML-escaped, and the fault code is always 1.
    return "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name><value><int>1"
           "</int></value></member><member><name>faultString</name><value><string>" +
           starter::XmlEscape(text) + "</string></value></member></struct></value></fault></methodResponse>";
}

}  // namespace zolm::updateserver
