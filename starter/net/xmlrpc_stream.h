// The streamed XML-RPC call, for answers of any size (the update's "Versions.GetPatch").
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "starter/net/https.h"
#include "starter/net/xml_document.h"
#include "starter/net/xmlrpc_call.h"

namespace zolm::starter {

// The same call for an answer of any size, read as it arrives: the outer document is parsed piece
// by piece, its base64 text decoded as it is met and the inner document read from the decoded bytes
// without a tree. Once the inner root has passed its checks, the elements and texts below it
// (depth 2 and deeper) go to content as they come, until the answer shows a fault of its own (an
// "errors/error" element, a bad root). The status and Content-Type are checked before the first
// byte of the body, so an answer they refuse reaches nothing. limits: the longest silence and the
// lowest rate of the transfer. progress (may be
// empty) follows every piece with the body's bytes so far and its declared length (UINT64_MAX when
// unknown). What content or progress throws stops the transfer at once and comes out unchanged;
// every other failure is reported with XmlRpcCall's texts and in its order (status, Content-Type,
// outer document, fault, base64, inner document, root, errors), so a fault found at the end of a
// long answer still fails the call. maxBody bounds the answer's bytes beyond the tags of the inner
// content's elements (which pay for themselves): an answer over it is refused as its bytes are read.
void XmlRpcCallStreamed(std::string_view url, std::string_view method, std::string_view contentTemplate,
                        const HttpsStreamLimits &limits, const std::vector<XmlRpcArgument> &arguments, uint64_t maxBody,
                        XmlEvents &content, const std::function<void(uint64_t received, uint64_t total)> &progress);

}  // namespace zolm::starter
