// The checks of an XML-RPC answer that the whole-answer call and the streamed call share: their
// texts, the HTTP head, the outer document. Used by the two calls only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "starter/net/xml_document.h"

namespace zolm::starter::xmlrpc_answer {

inline constexpr size_t kMessageLimit = 512;

// The texts of the answer's checks.
inline constexpr char kStatus[] = "HTTP запрос вернул код %d";
inline constexpr char kNoContentType[] = "HTTP запрос вернул ответ без Content-Type";
inline constexpr char kContentType[] = "HTTP запрос вернул ответ с Content-Type: %s";
inline constexpr char kInvalidXml[] = "HTTP запрос вернул некорректный XML ответ: %s";
inline constexpr char kNotXmlRpc[] = "HTTP запрос вернул не XMLRPC ответ";
inline constexpr char kFault[] = "XMLRPC/%s %s";
inline constexpr char kNoContent[] = "HTTP запрос вернул XMLRPC ответ без содержимого";
inline constexpr char kInvalidInner[] = "Некорректный XML ответ: %s";
inline constexpr char kNoResponse[] = "XMLRPC запрос вернул ответ без /response";
inline constexpr char kNoType[] = "XMLRPC запрос вернул ответ без /response/@type";
inline constexpr char kWrongType[] = "XMLRPC запрос вернул ответ с неверным значением /response/@type";
inline constexpr char kNoRequestId[] = "XMLRPC запрос вернул ответ без /response/@request-id";
inline constexpr char kWrongRequestId[] = "XMLRPC запрос вернул ответ с неверным значением /response/@request-id";
inline constexpr char kNoId[] = "XMLRPC запрос вернул ответ без /response/@id";
inline constexpr char kCallFailed[] = "XMLRPC вызов %s --> %s завершился с ошибкой: %s";
inline constexpr char kTooLong[] = "ответ сервера длиной %s байт больше допустимых %s байт";
inline constexpr char kInvalidBase64[] = "текст в кодировке base64 не удаётся раскодировать";

// The text cut to its first kMessageLimit characters (UTF-8 sequences kept whole) and "..." when longer.
std::string Shortened(const std::string &text);

// The HTTP status and the Content-Type of an answer; raises StarterError.
void CheckHead(uint16_t status, std::string_view headers);

// The outer document (its content text diverted): well-formed, an XML-RPC answer, no fault, a value.
// reason: the parser's reason when the document is not well-formed. Raises StarterError.
void CheckOuter(const XmlDocument &outer, const std::string &reason);

}  // namespace zolm::starter::xmlrpc_answer
