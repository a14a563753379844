/*
 * HTTPS transport: the six exports of libhttps.so, through which the starter makes its HTTP(S) requests.
 *
 * Result convention. https_Start, https_Request and https_Stop return 0 on success and set *error to
 * NULL; any other result comes with *error set to a NUL-terminated error text (the transport library's
 * own wording where the failure is the transport's). Every pointer the library hands out (error texts,
 * response headers, response bodies) belongs to the caller, who gives it back with https_Release; the
 * library zeroes the block before freeing it. Texts are NUL-terminated 8-bit (UTF-8) strings; a NULL
 * text argument counts as empty.
 *
 * https_RequestStream and https_RequestStreamEx return 0 on success, 1 on failure and 2 when a callback
 * cancelled the transfer (its error text is then "cancelled").
 *
 * Calls: https_Start, any number of https_Request, https_RequestStream and https_RequestStreamEx, https_Stop. The proxy
 * and the credentials given to https_Start stay in force until https_Stop; a second https_Start replaces them.
 */
#ifndef ZOLM_HTTPS_H
#define ZOLM_HTTPS_H

#include "zolm/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Opens the transport.
 * proxy: "INTERNET_OPEN_TYPE_DIRECT" (no proxy at all), "INTERNET_OPEN_TYPE_PRECONFIG" or empty (the
 * system's proxy settings for each URL), or "host:port" (that HTTP proxy, without credentials in it).
 * username, password: proxy credentials, used when the proxy asks for them (any scheme it offers);
 * empty for none. They are never sent to the server itself.
 * Server certificates are checked against the system store, or the file named by SSL_CERT_FILE when
 * that is set at this call.
 */
typedef int32_t(ZOLM_STDCALL https_Start_fn)(const char *proxy, const char *username, const char *password,
                                             char **error);

/*
 * One request to scheme://host:port/path, scheme "https" when secure is 1 and "http" when it is 0.
 * method: "GET" or "POST". path: starts with "/" (empty means "/"), query included.
 * headers: extra request header lines "Name: value", separated by CR LF; may be empty.
 * body, bodyLength: the request body (POST only); body may be NULL when bodyLength is 0.
 * timeoutMs: the limit for the whole request, connection included; must be greater than 0.
 * On success: *status is the HTTP status code; redirects are returned, not followed. A proxy that
 * wants credentials gives 407 here, for plain HTTP and for an HTTPS tunnel alike; a tunnel the proxy
 * refuses for another reason gives the proxy's code, with the proxy's header lines.
 * *responseHeaders holds the final response's header lines "Name: value" joined by CR LF (no status
 * line); *responseBody holds *responseBodyLength bytes, followed by one NUL byte that the length does
 * not count, and is never NULL. On failure the outputs are 0 and NULL.
 */
typedef int32_t(ZOLM_STDCALL https_Request_fn)(const char *host, int32_t port, int32_t secure, const char *method,
                                               const char *path, const char *headers, const void *body,
                                               uint32_t bodyLength, uint32_t timeoutMs, uint16_t *status,
                                               char **responseHeaders, void **responseBody,
                                               uint32_t *responseBodyLength, char **error);

/*
 * Receives the next piece of a streamed response body, in order, as it arrives (a piece is never empty;
 * its bytes are valid only during the call). Returns nonzero to go on, 0 to cancel the transfer.
 */
typedef int32_t(ZOLM_STDCALL https_BodyPiece_fn)(void *context, const void *data, uint32_t length);

/*
 * Progress of a streamed response, called after every piece: the body bytes received so far and the
 * Content-Length the server declared, UINT64_MAX when it declared none (chunked or until close).
 * Returns nonzero to go on, 0 to cancel the transfer.
 */
typedef int32_t(ZOLM_STDCALL https_Progress_fn)(void *context, uint64_t received, uint64_t contentLength);

/*
 * One request like https_Request, except that the response body is not collected but handed to onPiece
 * piece by piece as it arrives, so a body of any size (beyond 4 GiB too) passes in bounded memory.
 * silenceMs: a limit on silence, not on the whole request: the request fails with the transport's
 * time-out text ("Operation timed out after ...") when no byte has been sent or received for that long,
 * however long the transfer takes; it is checked about once a second while the line is idle, so a
 * stall is noticed within the limit plus about a second. Must be greater than 0.
 * onPiece: required. onProgress: may be NULL. Both get context as given and are called on the calling
 * thread during this call only. Either returning 0 stops the transfer: result 2, error "cancelled".
 * *status and *responseHeaders are as for https_Request (a proxy's 407 included, whose body, if any,
 * also goes to onPiece). *received is the number of body bytes handed to onPiece, also on failure and
 * cancel (then with *status and *responseHeaders 0 and NULL).
 */
typedef int32_t(ZOLM_STDCALL https_RequestStream_fn)(const char *host, int32_t port, int32_t secure, const char *method,
                                                     const char *path, const char *headers, const void *body,
                                                     uint32_t bodyLength, uint32_t silenceMs,
                                                     https_BodyPiece_fn *onPiece, https_Progress_fn *onProgress,
                                                     void *context, uint16_t *status, char **responseHeaders,
                                                     uint64_t *received, char **error);

/*
 * The final response's status and header lines (as *status and *responseHeaders of https_Request,
 * a proxy's 407 included), handed over once: before the first body piece, or, for a response without
 * a body, after the transfer and before the call returns. headers is valid only during the call.
 * Returns nonzero to go on, 0 to cancel the transfer: no byte of the body reaches onPiece then.
 */
typedef int32_t(ZOLM_STDCALL https_Head_fn)(void *context, uint16_t status, const char *headers);

/*
 * https_RequestStream with two more controls, added later; https_RequestStream is this call with
 * onHead NULL and lowSpeedBytes 0.
 * onHead (may be NULL): called as described for https_Head_fn, on the calling thread, with context.
 * lowSpeedBytes, lowSpeedMs: a lowest transfer rate. The request fails with the text "Operation too
 * slow. Less than <lowSpeedBytes> bytes transferred in the last <n> milliseconds" when fewer than
 * lowSpeedBytes bytes have moved either way in a period of lowSpeedMs, the periods following each
 * other from the start of the request (connection, request and waiting for the answer included), so
 * a line that trickles a few bytes at a time cannot hold the caller for ever. 0 in either: no such
 * limit. Checked with the silence limit, so a crawl is noticed within the period plus about a second.
 */
typedef int32_t(ZOLM_STDCALL https_RequestStreamEx_fn)(const char *host, int32_t port, int32_t secure,
                                                       const char *method, const char *path, const char *headers,
                                                       const void *body, uint32_t bodyLength, uint32_t silenceMs,
                                                       uint32_t lowSpeedBytes, uint32_t lowSpeedMs,
                                                       https_Head_fn *onHead, https_BodyPiece_fn *onPiece,
                                                       https_Progress_fn *onProgress, void *context, uint16_t *status,
                                                       char **responseHeaders, uint64_t *received, char **error);

/* Closes the transport and forgets the proxy credentials. Closing a closed transport succeeds. */
typedef int32_t(ZOLM_STDCALL https_Stop_fn)(char **error);

/*
 * Zeroes and frees a text or body this library returned. NULL is accepted and ignored (result 0);
 * a pointer the library does not know (never handed out, or released already) is left alone and
 * gives a nonzero result.
 */
typedef int32_t(ZOLM_STDCALL https_Release_fn)(void *pointer);

ZOLM_EXPORT https_Start_fn https_Start;
ZOLM_EXPORT https_Request_fn https_Request;
ZOLM_EXPORT https_RequestStream_fn https_RequestStream;
ZOLM_EXPORT https_RequestStreamEx_fn https_RequestStreamEx;
ZOLM_EXPORT https_Stop_fn https_Stop;
ZOLM_EXPORT https_Release_fn https_Release;

#ifdef __cplusplus
}
#endif

#endif
