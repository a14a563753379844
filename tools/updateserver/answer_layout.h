// How an answer is laid out so that only its request id is made per request. The inner document is
// Head(method) + IdBlock(request id, answer number) + Body; Head and IdBlock are whole base64 groups
// (multiples of three bytes, padded with blanks inside the start tag), so the base64 text of the
// document is base64(Head) + base64(IdBlock) + base64(Body), and base64(Body) can be made once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolm::updateserver {

// The XML-RPC envelope around the base64 text of the inner document.
inline constexpr std::string_view kEnvelopeHead =
    "<?xml version=\"1.0\"?><methodResponse><params><param><value><string>";
inline constexpr std::string_view kEnvelopeTail = "</string></value></param></params></methodResponse>";

// "<?xml ...?><response type="METHOD"" and blanks, a multiple of three bytes.
std::string InnerHead(std::string_view method);
// " request-id="ID" id="N"" and blanks and ">", a multiple of three bytes; the id XML-escaped.
std::string IdBlock(std::string_view requestId, uint64_t answerNumber);
// The content after the start tag: the content and the closing tag.
std::string InnerBody(std::string_view content);

// The whole answer body in one piece, for small answers (the inner document of a method's answer
// with this content).
std::string WholeAnswer(std::string_view method, std::string_view requestId, uint64_t answerNumber,
                        std::string_view content);

// An XML-RPC fault document with code 1 and the text.
std::string Fault(const std::string &text);

}  // namespace zolm::updateserver
