// kestrova-testca: a stand-in for the certification authority's renewal service, for tests and
// the demo. It serves the same contract as the client layer, issues real certificates and can
// be switched to every kind of answer the client has to cope with.

#include "issuer.h"

#include "soapH.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

using testca::base64Lines;
using testca::base64Read;
using testca::Bytes;
using testca::Issuer;

namespace {

// Printed by usage(). The defaults named here for --delay and --size are not kept in Options but
// applied where each mode uses them, so a change there has to be repeated in this text.
const char* const usageText =
    "Usage: kestrova-testca --port N --log-dir DIR --pki DIR\n"
    "       kestrova-testca --port N --log-dir DIR --issuer-cert FILE --issuer-key FILE\n"
    "                       (--cert FILE --key FILE --ca FILE | --plain-http)\n"
    "                       [--holder-ca FILE]... [--host ADDRESS] [--mode MODE]\n"
    "                       [--delay SECONDS] [--size N] [--response-file FILE]\n"
    "                       [--tls12 | --tls10] [--ciphers LIST]\n"
    "\n"
    "Serves the certificate service's renewCertificate operation on a loopback address.\n"
    "\n"
    "  --port N             TCP port; 0 picks a free one. Once listening, one line\n"
    "                       \"kestrova-testca: listening on HOST:PORT\" goes to standard output.\n"
    "  --host ADDRESS       127.0.0.1 (default), ::1 or localhost\n"
    "  --cert, --key FILE   the server's TLS certificate (with chain) and its key, PEM\n"
    "  --ca FILE            CAs that client certificates must chain to; a client certificate\n"
    "                       is required\n"
    "  --plain-http         serve plain http instead of TLS\n"
    "  --pki DIR            a PKI as make-test-pki writes it: DIR/server.pem and server.key as\n"
    "                       --cert and --key, DIR/ca.pem as --ca and --issuer-cert, DIR/ca.key\n"
    "                       as --issuer-key; each of those given as well wins\n"
    "  --issuer-cert, --issuer-key FILE\n"
    "                       the CA that signs renewed certificates, PEM (key not encrypted)\n"
    "  --holder-ca FILE     a CA that issued the holders' current certificates, PEM; may be\n"
    "                       repeated (default: the --issuer-cert CA alone)\n"
    "  --log-dir DIR        each request is saved there as request-NNN.http (the bytes as\n"
    "                       received) and request-NNN.txt (properties and what was parsed);\n"
    "                       each TLS connection adds a line to tls.log: how its handshake\n"
    "                       ended and whether the client presented a certificate; every\n"
    "                       request, whatever its method, adds its request line to\n"
    "                       requests.log; counts holds the accepted TCP connections,\n"
    "                       completed TLS handshakes, requests and POSTs so far; a GET\n"
    "                       (a connection test) is answered with 405 and not saved as\n"
    "                       request-NNN\n"
    "  --mode MODE          the answer to give (default status0):\n"
    "      status0          renewed \"dsig\" and \"nrep\" certificates with status 0\n"
    "      status-3, status-5  that status with a message\n"
    "      status-other     status 17 with a message\n"
    "      status-other-issued  status 17 with a message and the renewed certificates\n"
    "      no-status        the certificates and a message, no status\n"
    "      status-0abc      status \"0abc\" with the certificates\n"
    "      status-abc       status \"abc\" with the certificates\n"
    "      no-nrep          status 0 with the renewed \"dsig\" and an empty \"nrep\"\n"
    "      other-key-dsig   status 0, the \"dsig\" certificate issued for a key of the CA's own\n"
    "      wrong-usage-nrep status 0, the \"nrep\" certificate issued with digitalSignature\n"
    "                       as its key usage\n"
    "      swapped          status 0, each certificate in the other's property\n"
    "      empty            no property at all\n"
    "      bad-dsig, bad-nrep  status 0, that value is not a certificate\n"
    "      bad-base64-dsig  status 0, the \"dsig\" value holds a character outside base64\n"
    "      fault11          a SOAP 1.1 server fault\n"
    "      fault12          a SOAP 1.2 receiver fault with a subcode\n"
    "      other-prefix     status 0 and certificates, written with other namespace prefixes\n"
    "      slow             status0 after --delay seconds (default 3)\n"
    "      silent           reads the request and never answers (waits --delay seconds,\n"
    "                       default 600, then closes)\n"
    "      close            reads the request and closes the connection without an answer\n"
    "      raw              the body of --response-file as the response to any operation\n"
    "    Hostile answers, for the client's bounds:\n"
    "      huge-value       a \"message\" property of --size bytes (default: without end)\n"
    "      many-properties  --size properties (default 100000)\n"
    "      endless          a chunked answer whose body never ends, or stops unfinished\n"
    "                       after --size bytes\n"
    "      gzip-bomb        a gzip answer that decompresses to --size bytes (default 1 GiB)\n"
    "      drip             an answer sent one byte a second, for --delay seconds (default\n"
    "                       600), then closes\n"
    "  --accept-version-0   also take PKCS#10 requests of version 0, as general-purpose tools\n"
    "                       (openssl req) write them; for comparisons with such tools\n"
    "  --delay SECONDS      see slow and silent\n"
    "  --size N             see huge-value, many-properties, endless and gzip-bomb\n"
    "  --tls12              offer TLS 1.2 at most (its records show which bytes are the\n"
    "                       handshake and which the request, for tests that cut a connection)\n"
    "  --tls10              offer TLS 1.0 only, with AES128-SHA unless --ciphers says\n"
    "                       otherwise: an outdated server\n"
    "  --ciphers LIST       the TLS 1.2 and older suites to offer (OpenSSL's cipher list)\n"
    "  --response-file FILE see raw\n"
    "\n"
    "In the modes that issue, a call is answered with status -5 when it holds no req_dsig or\n"
    "req_nrep, or a request comes without its certificate to renew; and with status -3, the\n"
    "reason in request-NNN.txt, when a certificate to renew comes without its request, or\n"
    "unless\n"
    "  - its SOAP action is the contract's and its properties are exactly req_nrep, req_dsig,\n"
    "    email, cert_dsig, cert_nrep, in this order (values may be empty);\n"
    "  - each request is version 1, is signed with sha1WithRSAEncryption written with NULL\n"
    "    parameters, verifies with its own key and has the key and the very subject bytes of\n"
    "    the certificate sent with it;\n"
    "  - that certificate was issued by a --holder-ca, is valid now and has the key usage of\n"
    "    its slot (digitalSignature for cert_dsig, nonRepudiation for cert_nrep).\n";

// Namespace of the operations. Its closing slash is needed, because renewAction is made by
// appending the operation's name to it.
const char* const serviceNs = "http://ca.traven.example/cserver-20060729/";
// Namespace of the property elements and the version element in the hand-written envelopes below.
const char* const typesNs = "http://ca.traven.example/cserver-20060729/types/";
// The contract's SOAP action of renewCertificate, the one the client sends.
const std::string renewAction = std::string(serviceNs) + "renewCertificate";
// The request's properties, always all five, always in this order.
const char* const requestProperties[] = {"req_nrep", "req_dsig", "email", "cert_dsig", "cert_nrep"};

// A new mode needs a name in modeNames to be selectable. If it issues certificates it also belongs
// in the `issues` test of __ns1__renewCertificate, and if it does not answer in the usual way it
// needs a case in the switch there.
enum class Mode { Status0, StatusMinus3, StatusMinus5, StatusOther, StatusOtherIssued, NoStatus, Status0abc, StatusAbc,
                  NoNrep, Empty, OtherKeyDsig, WrongUsageNrep, Swapped, BadDsig, BadNrep, BadBase64Dsig, Fault11,
                  Fault12, OtherPrefix, Slow, Silent, Close, Raw, HugeValue, ManyProperties, Endless, GzipBomb, Drip };

// Searched from start to end by main; the order has no meaning.
const std::pair<const char*, Mode> modeNames[] = {
    {"status0", Mode::Status0}, {"status-3", Mode::StatusMinus3}, {"status-5", Mode::StatusMinus5},
    {"status-other", Mode::StatusOther}, {"status-other-issued", Mode::StatusOtherIssued}, {"no-status", Mode::NoStatus},
    {"status-0abc", Mode::Status0abc}, {"status-abc", Mode::StatusAbc}, {"no-nrep", Mode::NoNrep},
    {"other-key-dsig", Mode::OtherKeyDsig}, {"wrong-usage-nrep", Mode::WrongUsageNrep}, {"swapped", Mode::Swapped},
    {"bad-base64-dsig", Mode::BadBase64Dsig},
    {"empty", Mode::Empty}, {"bad-dsig", Mode::BadDsig},
    {"bad-nrep", Mode::BadNrep}, {"fault11", Mode::Fault11}, {"fault12", Mode::Fault12},
    {"other-prefix", Mode::OtherPrefix}, {"slow", Mode::Slow}, {"silent", Mode::Silent},
    {"close", Mode::Close}, {"raw", Mode::Raw}, {"huge-value", Mode::HugeValue},
    {"many-properties", Mode::ManyProperties}, {"endless", Mode::Endless}, {"gzip-bomb", Mode::GzipBomb},
    {"drip", Mode::Drip}};

// The value -1 in `port`, `delay` and `size` means not given. For the port that is an error, while
// for the other two the mode picks its own default, so 0 stays usable as a real value.
struct Options {
    std::string host = "127.0.0.1";
    int port = -1;
    std::string pki, cert, key, ca, issuerCert, issuerKey, logDir, responseFile, ciphers;
    std::vector<std::string> holderCas;
    Mode mode = Mode::Status0;
    int delay = -1;
    long long size = -1;
    bool plainHttp = false;
    bool acceptVersion0 = false;
    bool tls12 = false;
    bool tls10 = false;
};

using Properties = std::vector<std::pair<std::string, std::string>>;

// The one state object of the process. It lives in main, the runtime's callbacks reach it through
// soap->user, and the certificate callback through `current`. main resets `received`,
// `requestStart`, `logged` and `clientCertificate` for each connection; the counters run on.
struct Server {
    Options options;
    Issuer issuer;
    std::string rawResponse;
    // The runtime's own receive function, which teeRecv calls. It is null until main has saved it.
    size_t (*recv)(struct soap*, char*, size_t) = nullptr;
    std::string received;   // bytes of the current request as they arrived
    // Set once the connection needs no further record; main writes an "unreadable request" record
    // only while this is still false.
    bool logged = false;
    // Number of the last saved request, raised before use, so that the first one is request-001.
    // GET probes do not raise it, so it can be lower than `requests`.
    int counter = 0;
    std::string clientCertificate; // subject of the certificate the current TLS client presented
    // The runtime's own header parser, called by countRequest, which main puts in its place.
    int (*parse)(struct soap*) = nullptr;
    std::size_t requestStart = 0;  // where the current request begins in `received`
    // Since the start: accepted TCP connections, completed TLS handshakes, HTTP requests whose
    // header was read (any method), and of those the POSTs.
    int connections = 0, handshakes = 0, requests = 0, posts = 0;
};

Server* current = nullptr; // for the TLS library's callback; the service is single-threaded

// A key of the CA's own, for the mode that issues for the wrong key.
EVP_PKEY* otherKey()
{
    // Generated at the first call and kept for the life of the process; callers borrow it and must
    // not free it. Modes that never ask for it do not pay for the generation at start-up.
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

// Relies on main having stored the Server in soap->user before the first connection is accepted.
Server* server(struct soap* soap)
{
    return static_cast<Server*>(soap->user);
}

size_t teeRecv(struct soap* soap, char* buffer, size_t length)
{
    Server* s = server(soap);
    // The bytes go to the runtime unchanged and a copy is kept. At the end of the stream or on an
    // error `n` is 0 and nothing is appended.
    const size_t n = s->recv(soap, buffer, length);
    s->received.append(buffer, n);
    return n;
}

// A GET, as a client's connection test sends one, reaches no operation: it is answered with
// 405 as the runtime answers it, and not saved as request-NNN (requests.log has its line).
int probeGet(struct soap* soap)
{
    // Keeps main from saving this connection as an unreadable request after soap_serve returns.
    server(soap)->logged = true;
    return SOAP_GET_METHOD;
}

// Keeps a value on one line of a log or report, so that received text cannot start a line of its
// own. The backslash is doubled so that the two cases stay apart: a real line feed becomes \n,
// while a backslash followed by the letter n becomes \\n.
std::string escapeLine(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

// Serves element text as well as attribute values. The attributes here are written in double
// quotes, so the double quote has to be escaped but the apostrophe does not.
std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Replaces an existing file. The flush comes before the result is taken because a full disk may
// only show when buffered data is written out; a file that could not be opened gives false as
// well.
bool writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return static_cast<bool>(out.flush());
}

// counts, replaced whole so that a reader never sees half of it; written before anything is
// answered, so that a client that has its answer finds its connection and request counted.
void writeCounts(const Server& s)
{
    const std::string path = s.options.logDir + "/counts";
    std::ostringstream text;
    text << "connections " << s.connections << "\nhandshakes " << s.handshakes << "\nrequests " << s.requests
         << "\nposts " << s.posts << "\n";
    // The temporary file is in the same directory, so the rename stays within one file system and
    // replaces the old file in one step. If writing fails the rename is skipped and the previous
    // counts remain. Either failure is only reported; the service goes on.
    if (!writeFile(path + ".new", text.str()) || std::rename((path + ".new").c_str(), path.c_str()) != 0)
        std::fprintf(stderr, "kestrova-testca: cannot write %s\n", path.c_str());
}

// Every request whose header was read, whatever its method, is counted and gets a line in
// requests.log (its request line), before it is dispatched.
int countRequest(struct soap* soap)
{
    Server* s = server(soap);
    // The real parser has to run first: only while it reads do the bytes of the request line pass
    // through teeRecv into `received`. Its result is returned unchanged at the end, so the runtime
    // acts on it as if this function were not there.
    const int error = s->parse(soap);
    // substr throws when it starts beyond the end of the string; the limit turns that case into an
    // empty line.
    const std::string rest = s->received.substr(std::min(s->requestStart, s->received.size()));
    const std::string line = rest.substr(0, rest.find_first_of("\r\n"));
    s->requestStart = s->received.size();
    // Counted whatever the parser returned; a failure is marked in the log line as "(header
    // refused)".
    ++s->requests;
    // True only when the line begins with "POST ", as the search is allowed to match at position 0
    // alone.
    if (line.rfind("POST ", 0) == 0)
        ++s->posts;
    std::ofstream(s->options.logDir + "/requests.log", std::ios::app)
        << s->requests << ": " << escapeLine(line) << (error ? " (header refused)" : "") << "\n";
    writeCounts(*s);
    return error;
}

// Saves what arrived; `report` holds the parsed view of it.
void saveRequest(struct soap* soap, const std::string& report)
{
    Server* s = server(soap);
    char name[32];
    // Three digits at least; after request-999 the names grow to four, which `name` has room for.
    std::snprintf(name, sizeof name, "request-%03d", ++s->counter);
    const std::string base = s->options.logDir + "/" + name;
    if (!writeFile(base + ".http", s->received) || !writeFile(base + ".txt", report))
        std::fprintf(stderr, "kestrova-testca: cannot write %s\n", base.c_str());
    // Set even when writing failed, so that main does not save the same bytes a second time under
    // the next number.
    s->logged = true;
}

// Writes a whole HTTP response by hand, for answers that the runtime would not produce itself. The
// length is counted in bytes of `body`, so the body has to be complete when this is called. A
// failed send returns the runtime's error code instead of SOAP_STOP.
int sendRaw(struct soap* soap, const char* status, const char* contentType, const std::string& body)
{
    std::string message = std::string("HTTP/1.1 ") + status + "\r\nServer: kestrova-testca\r\n"
        + "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
    if (soap->fsend(soap, message.data(), message.size()))
        return soap->error;
    return SOAP_STOP;   // the answer is out; nothing more may follow
}

// Stops inside the open response element so that callers can append ns2:property elements.
// Whatever is built on it needs envelopeEnd behind it to be well-formed.
const std::string envelopeStart = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
    + "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"" + serviceNs
    + "\" xmlns:ns2=\"" + typesNs + "\"><SOAP-ENV:Body><ns1:renewCertificateResponse>";
const std::string envelopeEnd = "</ns1:renewCertificateResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";

// False means that the client has gone or that the send timeout ran out; callers then stop
// sending.
bool sendAll(struct soap* soap, const std::string& data)
{
    return soap->fsend(soap, data.data(), data.size()) == SOAP_OK;
}

// Sends `count` bytes of `fill` (without end when negative) until the client hangs up.
bool sendFill(struct soap* soap, char fill, long long count)
{
    const std::string block(64 * 1024, fill);
    // The last block is cut to what is left: a count of 100000 sends 65536 and then 34464 bytes.
    // `sent` advances by whole blocks and may pass `count`, which only ends the loop. With a
    // negative count the loop is left only when sending fails.
    for (long long sent = 0; count < 0 || sent < count; sent += static_cast<long long>(block.size())) {
        const std::size_t n = count < 0 ? block.size()
                                        : static_cast<std::size_t>(std::min<long long>(count - sent, block.size()));
        if (soap->fsend(soap, block.data(), n) != SOAP_OK)
            return false;
    }
    return true;
}

// Has no blank line at its end, so each caller adds the headers that describe its body and closes
// the header section itself.
const char* const streamHeader =
    "HTTP/1.1 200 OK\r\nServer: kestrova-testca\r\nContent-Type: text/xml; charset=utf-8\r\n";

// A property whose value is `size` bytes long, or never ends; no length given, the connection
// closes after it.
int sendHugeValue(struct soap* soap, long long size)
{
    // The && makes the closing tags depend on the fill having gone out in full. A negative size
    // therefore never gets that far, while a size of 0 gives an empty value in a complete answer.
    if (sendAll(soap, std::string(streamHeader) + "Connection: close\r\n\r\n" + envelopeStart
                    + "<ns2:property name=\"status\">0</ns2:property><ns2:property name=\"message\">")
        && sendFill(soap, 'A', size))
        sendAll(soap, "</ns2:property>" + envelopeEnd);
    return SOAP_STOP;
}

int sendManyProperties(struct soap* soap, long long count)
{
    // The body is put together in memory first because its length goes into the header. The names
    // run from p0 upwards, and there is no status among them; a count of 0 gives an answer without
    // properties.
    std::string body = envelopeStart;
    for (long long i = 0; i < count; ++i)
        body += "<ns2:property name=\"p" + std::to_string(i) + "\">x</ns2:property>";
    body += envelopeEnd;
    sendAll(soap, std::string(streamHeader) + "Content-Length: " + std::to_string(body.size())
                      + "\r\nConnection: close\r\n\r\n" + body);
    return SOAP_STOP;
}

// One piece of a chunked body: its length in hex, then the data, each followed by a line end that
// the length does not count. 65536 blanks start with "10000". Empty data would give the chunk that
// marks the end of the body, so it must not be passed unless that is meant.
std::string chunk(const std::string& data)
{
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// Chunks of blanks inside the answer, without end or for `size` bytes.
int sendEndless(struct soap* soap, long long size)
{
    if (!sendAll(soap, std::string(streamHeader) + "Transfer-Encoding: chunked\r\n\r\n" + chunk(envelopeStart)))
        return SOAP_STOP;
    // Formatted once and sent again and again, as each chunk is the same.
    const std::string blank(64 * 1024, ' ');
    const std::string blanks = chunk(blank);
    // Only whole chunks are sent, so `size` is rounded up: 100000 gives two chunks, 131072 blanks.
    // The closing chunk of length zero is never sent, so the client sees a body cut short even
    // when a size was given.
    for (long long sent = 0; size < 0 || sent < size; sent += static_cast<long long>(blank.size()))
        if (!sendAll(soap, blanks))
            break;
    return SOAP_STOP;
}

// A small gzip body that decompresses to an answer padded with `size` blanks.
std::string gzipBomb(long long size)
{
    z_stream z {};
    std::string out;
    // In zlib's convention 15 is the largest window and adding 16 asks for a gzip header and
    // trailer instead of the zlib ones. If the set-up fails, the result is empty.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return out;
    char buffer[64 * 1024];
    // Passes one piece of input through the compressor and collects the output. The cast only
    // satisfies zlib's non-const pointer; deflate does not write to its input.
    const auto feed = [&](const std::string& data, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        // A full output buffer may mean that more is waiting, so deflate is called again until it
        // leaves room. Stopping after one call could lose compressed data.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(envelopeStart, Z_NO_FLUSH);
    const std::string blanks(1024 * 1024, ' ');
    // The padding is fed in pieces of 1 MiB, so that its full size is never held in memory. For
    // 2500000 blanks these are 1048576, 1048576 and 402848.
    for (long long left = size; left > 0; left -= static_cast<long long>(blanks.size()))
        feed(left >= static_cast<long long>(blanks.size()) ? blanks : blanks.substr(0, static_cast<std::size_t>(left)),
             Z_NO_FLUSH);
    // The last piece has to come with Z_FINISH, which writes out what the compressor still holds
    // and adds the gzip trailer.
    feed(envelopeEnd, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// The length in the header is that of the compressed bytes, so it says nothing about the size
// after decompression. The encoding is sent whether or not the client offered to accept gzip.
// `body` was compressed once by main at start-up, so no request waits for that.
int sendGzipBomb(struct soap* soap, const std::string& body)
{
    sendAll(soap, std::string(streamHeader) + "Content-Encoding: gzip\r\nContent-Length: "
                      + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return SOAP_STOP;
}

// A good answer, one byte a second, for `seconds` at most.
int sendDrip(struct soap* soap, int seconds)
{
    const std::string body = envelopeStart + "<ns2:property name=\"status\">-3</ns2:property>" + envelopeEnd;
    const std::string answer = std::string(streamHeader) + "Content-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
    // One byte goes out per round, so `seconds` is also the limit in bytes: with 5 the client gets
    // just "HTTP/". A larger value than the answer's length ends the loop with the answer
    // complete.
    for (std::size_t i = 0; i < answer.size() && static_cast<int>(i) < seconds; ++i) {
        if (soap->fsend(soap, answer.data() + i, 1) != SOAP_OK)
            break;
        sleep(1);
    }
    return SOAP_STOP;
}

// The namespaces are the same as in the usual answer and only the prefixes differ. A client that
// resolves namespaces reads the same content, while one that looks for fixed prefixes does not.
// Names and values are escaped here because this text does not pass through the runtime's
// serializer.
std::string otherPrefixEnvelope(const Properties& properties)
{
    std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
        + "<senv:Envelope xmlns:senv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:cs=\""
        + serviceNs + "\" xmlns:t=\"" + typesNs + "\"><senv:Body><cs:renewCertificateResponse>"
        + "<t:version>1</t:version>";
    for (const auto& [name, value] : properties)
        xml += "<t:property name=\"" + xmlEscape(name) + "\">" + xmlEscape(value) + "</t:property>";
    return xml + "</cs:renewCertificateResponse></senv:Body></senv:Envelope>\r\n";
}

// The subcode is a qualified name inside element text, so the cs prefix has to be declared on the
// envelope although no element name in the code part uses it. The caller sends this with status
// 500 and the SOAP 1.2 media type.
std::string soap12Fault()
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
        + "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:cs=\""
        + serviceNs + "\"><env:Body><env:Fault>"
        + "<env:Code><env:Value>env:Receiver</env:Value>"
        + "<env:Subcode><env:Value>cs:RenewalSuspended</env:Value></env:Subcode></env:Code>"
        + "<env:Reason><env:Text xml:lang=\"en\">Renewals are suspended</env:Text></env:Reason>"
        + "<env:Detail><cs:note>maintenance window</cs:note></env:Detail>"
        + "</env:Fault></env:Body></env:Envelope>\r\n";
}

// Why the call as a whole is refused, or empty: the client sends the contract's SOAP action
// and all five properties in their order.
std::string callRefusal(const char* action, const Properties& in)
{
    // A call without an action is compared as an empty one, and so refused with a message that
    // shows "".
    const std::string sent = action ? action : "";
    if (sent != renewAction)
        return "the SOAP action is \"" + sent + "\", not \"" + renewAction + "\"";
    std::vector<std::string> names;
    for (const auto& [name, value] : in)
        names.push_back(name);
    // This form of std::equal compares the lengths too, so a missing, additional or repeated
    // property is refused just like a wrong order. Only names are compared; what the values hold
    // is left to renewOne.
    if (!std::equal(names.begin(), names.end(), std::begin(requestProperties), std::end(requestProperties))) {
        std::string why = "the properties are";
        for (const std::string& name : names)
            why += " " + name;
        return why + ", not req_nrep req_dsig email cert_dsig cert_nrep in this order";
    }
    return {};
}

// The serial number of a DER certificate in lower-case hex, most significant byte first,
// without leading zero bytes; "?" when it does not parse.
std::string serialHex(const Bytes& der)
{
    const unsigned char* p = der.data();
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Points into `x509`, so it may be used only until X509_free below.
    const ASN1_INTEGER* serial = x509 ? X509_get0_serialNumber(x509) : nullptr;
    std::string hex = serial ? "" : "?";
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; serial && i < serial->length; ++i) {
        // The upper four bits come first: the byte 0x4f is written as "4f".
        hex += digits[serial->data[i] >> 4];
        hex += digits[serial->data[i] & 15];
    }
    // Accepts null, so the case of a certificate that did not parse needs no branch of its own.
    X509_free(x509);
    return hex;
}

// Renews the certificate behind one request property; an empty request gives an empty value.
// `keyUsage` is the key-usage bit the property's old certificate must have.
bool renewOne(Server* s, const Properties& in, const char* requestName, const char* certName,
              std::uint32_t keyUsage, std::string& value, int& status, std::string& message,
              std::string& report, EVP_PKEY* issueFor = nullptr, std::uint32_t issueWithUsage = 0)
{
    // Returns false with `status` and `message` set when the call has to be refused, and true
    // otherwise. `value` is written only after a certificate was issued, so it stays empty for a
    // slot that holds neither request nor certificate. `report` is extended on refusal as well as
    // on success.
    std::string request, oldCert;
    for (const auto& [name, v] : in) {
        if (name == requestName)
            request = v;
        else if (name == certName)
            oldCert = v;
    }
    // This case must come before the next test, which would otherwise take the empty request for
    // an unused slot and answer as if there had been nothing to renew.
    if (request.empty() && !oldCert.empty()) {
        status = -3;
        message = std::string(requestName) + ": empty, but " + certName + " holds a certificate to renew";
        report += std::string("refused ") + requestName + ": -3 empty, but " + certName
            + " holds a certificate to renew\n";
        return false;
    }
    if (request.empty())
        return true;
    Bytes requestDer, oldDer;
    if (!base64Read(request, requestDer)) {
        status = -3;
        message = std::string(requestName) + ": not base64";
        report += message + "\n";
        return false;
    }
    // An unreadable old certificate is treated like a missing one. The issuer then answers -5,
    // provided that the request itself passes its checks, which come first and give -3.
    if (!base64Read(oldCert, oldDer))
        oldDer.clear();
    const Issuer::Result r =
        s->issuer.renew(requestDer, oldDer, keyUsage, s->options.acceptVersion0, issueFor, issueWithUsage);
    // Written before the status is looked at, so that refused requests show their subject in the
    // report too. It is empty when the request could not be parsed.
    report += std::string("parsed ") + requestName + ": subject=" + r.subject + "\n";
    if (!oldDer.empty())
        report += std::string("renews ") + certName + ": serial " + serialHex(oldDer) + "\n";
    if (r.status != 0) {
        status = r.status;
        message = std::string(requestName) + ": " + r.error;
        report += std::string("refused ") + requestName + ": " + std::to_string(r.status) + " " + r.error + "\n";
        return false;
    }
    report += std::string("issued ") + requestName + ": " + std::to_string(r.certificate.size()) + " bytes, serial "
        + serialHex(r.certificate) + "\n";
    value = base64Lines(r.certificate);
    return true;
}

} // namespace

// Works in three steps: it records the properties, decides on the answer in `out`, and saves the
// report before anything is sent. The switch then either sends a special answer itself or lets
// `out` be copied into `response` for the runtime to write. `out` stays empty in modes that have
// no properties of their own.
int __ns1__renewCertificate(struct soap* soap, ns2__RenewCertificateRequestType* request,
                            ns2__RenewCertificateResponseType& response)
{
    Server* s = server(soap);
    const Mode mode = s->options.mode;

    Properties in;
    std::string report = "operation: renewCertificate\n";
    report += std::string("action: ") + (soap->action ? soap->action : "") + "\n";
    if (request) {
        report += "version: " + escapeLine(request->version) + "\n";
        for (const ns2__PropertyType* p : request->property)
            if (p) {
                // `in` keeps the order and the repetitions of the call, which callRefusal depends
                // on.
                in.emplace_back(p->name, p->__item);
                report += "property: " + escapeLine(p->name) + " = " + escapeLine(p->__item) + "\n";
            }
    }

    Properties out;
    // The modes that need real certificates and therefore check the call. The others answer
    // without looking at what the request holds.
    const bool issues = mode == Mode::Status0 || mode == Mode::NoStatus || mode == Mode::Status0abc
        || mode == Mode::StatusAbc || mode == Mode::NoNrep || mode == Mode::BadDsig || mode == Mode::BadNrep
        || mode == Mode::BadBase64Dsig || mode == Mode::OtherPrefix || mode == Mode::Slow
        || mode == Mode::OtherKeyDsig || mode == Mode::WrongUsageNrep || mode == Mode::Swapped
        || mode == Mode::StatusOtherIssued;
    if (issues) {
        std::string dsig, nrep, message;
        int status = 0;
        // A property that is there but empty counts as absent.
        const auto has = [&in](const char* name) {
            for (const auto& [n, v] : in)
                if (n == name && !v.empty())
                    return true;
            return false;
        };
        // Tested before callRefusal, so a call with nothing to renew is answered with -5 even when
        // its action or its property list is wrong as well.
        if (!has("req_dsig") && !has("req_nrep")) {
            status = -5;
            message = "the request holds nothing to renew";
            out = {{"status", "-5"}, {"message", message}};
        } else if (const std::string why = callRefusal(soap->action, in); !why.empty()) {
            report += "refused: -3 " + why + "\n";
            out = {{"status", "-3"}, {"message", why}};
        } else if (renewOne(s, in, "req_dsig", "cert_dsig", KU_DIGITAL_SIGNATURE, dsig, status, message, report,
                            mode == Mode::OtherKeyDsig ? otherKey() : nullptr)
            && renewOne(s, in, "req_nrep", "cert_nrep", KU_NON_REPUDIATION, nrep, status, message, report, nullptr,
                        mode == Mode::WrongUsageNrep ? KU_DIGITAL_SIGNATURE : 0)) {
            // Correct base64 of plain text, so that decoding the value succeeds and only parsing
            // it as a certificate fails.
            const std::string notACertificate = base64Lines(Bytes{'n', 'o', ' ', 'c', 'e', 'r', 't'});
            if (mode == Mode::Swapped)
                std::swap(dsig, nrep);
            // The asterisk is not in the base64 alphabet. It goes into the middle of the value,
            // and if the slot was empty it becomes the whole value.
            if (mode == Mode::BadBase64Dsig)
                dsig.insert(dsig.size() / 2, "*");
            out.emplace_back("dsig", mode == Mode::BadDsig ? notACertificate : dsig);
            out.emplace_back("nrep", mode == Mode::BadNrep ? notACertificate : mode == Mode::NoNrep ? "" : nrep);
            if (mode == Mode::NoStatus)
                out.emplace_back("message", "The test CA sends no status.");
            else if (mode == Mode::StatusOtherIssued)
                out.insert(out.end(), {{"message", "Internal error & <retry later>"}, {"status", "17"}});
            else
                out.emplace_back("status", mode == Mode::Status0abc ? "0abc" : mode == Mode::StatusAbc ? "abc" : "0");
        } else {
            out = {{"status", std::to_string(status)}, {"message", message}};
        }
    } else if (mode == Mode::StatusMinus3) {
        out = {{"status", "-3"}, {"message", "The renewal request was refused."}};
    } else if (mode == Mode::StatusMinus5) {
        out = {{"status", "-5"}, {"message", "There is no renewal order for this certificate."}};
    } else if (mode == Mode::StatusOther) {
        out = {{"message", "Internal error & <retry later>"}, {"status", "17"}};
    }
    // Lists the properties that were prepared. For modes that send something else `out` is empty
    // and the report has no answer lines.
    for (const auto& [name, value] : out)
        report += "answer: " + name + " = " + escapeLine(value) + "\n";
    if (mode == Mode::Close)
        report += "closed without an answer\n";
    // Has to come before the switch: some modes sleep there, send without end or close the
    // connection, and whoever has the answer should find the request already saved.
    saveRequest(soap, report);

    switch (mode) {
    case Mode::Fault11:
        return soap_receiver_fault(soap, "The test CA is out of order", "<note>maintenance window</note>");
    case Mode::Fault12:
        return sendRaw(soap, "500 Internal Server Error", "application/soap+xml; charset=utf-8", soap12Fault());
    case Mode::Raw:
        return sendRaw(soap, "200 OK", "text/xml; charset=utf-8", s->rawResponse);
    case Mode::OtherPrefix:
        return sendRaw(soap, "200 OK", "text/xml; charset=utf-8", otherPrefixEnvelope(out));
    case Mode::Silent:
        // The service handles one connection at a time, so this sleep holds up all other clients
        // too. A delay of 0 closes at once.
        sleep(static_cast<unsigned>(s->options.delay >= 0 ? s->options.delay : 600));
        return SOAP_STOP;
    case Mode::Close:
        return SOAP_STOP;   // the connection is closed with nothing sent
    case Mode::HugeValue:
        // The size is passed on as it is, because a negative one, meaning not given, asks for a
        // value without end.
        return sendHugeValue(soap, s->options.size);
    case Mode::ManyProperties:
        return sendManyProperties(soap, s->options.size >= 0 ? s->options.size : 100000);
    case Mode::Endless:
        return sendEndless(soap, s->options.size);
    case Mode::GzipBomb:
        // In this mode `rawResponse` holds the compressed body that main built, not a response
        // file.
        return sendGzipBomb(soap, s->rawResponse);
    case Mode::Drip:
        return sendDrip(soap, s->options.delay >= 0 ? s->options.delay : 600);
    // The one special case that goes on to the normal answer after its sleep.
    case Mode::Slow:
        sleep(static_cast<unsigned>(s->options.delay >= 0 ? s->options.delay : 3));
        break;
    default:
        break;
    }

    // Reached by the modes whose answer the runtime writes. With an empty `out`, as in the mode
    // "empty", the response carries the version alone.
    response.version = "1";
    for (const auto& [name, value] : out) {
        // Allocated in the memory that the runtime manages for this `soap`; soap_destroy in main's
        // loop releases it after the answer is out, so it must not be deleted here.
        ns2__PropertyType* p = soap_new_ns2__PropertyType(soap);
        if (!p)
            return soap->error;
        p->name = name;
        p->__item = value;
        response.property.push_back(p);
    }
    return SOAP_OK;
}

namespace {

// Shared by the operations other than renewCertificate. Only the modes close and raw apply to
// them; in any other mode they get a sender fault. The call is saved first, and its properties are
// not listed in the report, only in the saved bytes.
int notOffered(struct soap* soap, const char* operation)
{
    const Mode mode = server(soap)->options.mode;
    saveRequest(soap, std::string("operation: ") + operation + "\n"
                          + (mode == Mode::Close ? "closed without an answer\n" : ""));
    if (mode == Mode::Close)
        return SOAP_STOP;
    if (mode == Mode::Raw)
        return sendRaw(soap, "200 OK", "text/xml; charset=utf-8", server(soap)->rawResponse);
    return soap_sender_fault(soap, "The test CA service offers only renewCertificate", nullptr);
}

} // namespace

// Defines one handler that ignores its request and response and passes on its own name as text.
// Both types are given in full because the contract is not uniform: addUser has
// AddUserRequestType, while getCardPin has GetCardPinRequest.
#define KESTROVA_NOT_OFFERED(op, Request, Response) \
    int __ns1__##op(struct soap* soap, Request*, Response&) { return notOffered(soap, #op); }

KESTROVA_NOT_OFFERED(addCertificate, ns2__AddCertificateRequestType, ns2__AddCertificateResponseType)
KESTROVA_NOT_OFFERED(addCertificateOwner, ns2__AddCertificateOwnerRequestType, ns2__AddCertificateOwnerResponseType)
KESTROVA_NOT_OFFERED(addUser, ns2__AddUserRequestType, ns2__AddUserResponseType)
KESTROVA_NOT_OFFERED(auditLogSearch, ns2__AuditLogSearchRequestType, ns2__AuditLogSearchResponseType)
KESTROVA_NOT_OFFERED(createPinPrintRecord, ns2__CreatePinPrintRecordRequestType, ns2__CreatePinPrintRecordResponseType)
KESTROVA_NOT_OFFERED(enrollCertificate, ns2__EnrollCertificateRequestType, ns2__EnrollCertificateResponseType)
KESTROVA_NOT_OFFERED(enrollPersonalCertificate, ns2__EnrollPersonalCertificateRequestType, ns2__EnrollPersonalCertificateResponseType)
KESTROVA_NOT_OFFERED(getCardPin, ns2__GetCardPinRequest, ns2__GetCardPinResponse)
KESTROVA_NOT_OFFERED(getPinPukCodes, ns2__GetPinPukCodesRequest, ns2__GetPinPukCodesResponse)
KESTROVA_NOT_OFFERED(listPasswords, ns2__ListPasswordsRequestType, ns2__ListPasswordsResponseType)
KESTROVA_NOT_OFFERED(listPins, ns2__ListPinsRequestType, ns2__ListPinsResponseType)
KESTROVA_NOT_OFFERED(login, ns2__LoginRequestType, ns2__LoginResponseType)
KESTROVA_NOT_OFFERED(orderSearch, ns2__OrderSearchRequestType, ns2__OrderSearchResponseType)
KESTROVA_NOT_OFFERED(setOrderStatus, ns2__SetOrderStatusRequest, ns2__SetOrderStatusResponse)
KESTROVA_NOT_OFFERED(setPasswordStatus, ns2__SetPasswordStatusRequest, ns2__SetPasswordStatusResponse)
KESTROVA_NOT_OFFERED(setPinStatus, ns2__SetPinStatusRequest, ns2__SetPinStatusResponse)
KESTROVA_NOT_OFFERED(validateCertificateOwner, ns2__ValidateCertificateOwnerRequestType, ns2__ValidateCertificateOwnerResponseType)

namespace {

// Returns the exit status for main: 0 with the text on standard output when help was asked for,
// and 2 with the problem first, on standard error, when the command line is wrong. Failures after
// that point exit with 1.
int usage(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "kestrova-testca: %s\n\n", problem);
    std::fputs(usageText, problem ? stderr : stdout);
    return problem ? 2 : 0;
}

bool parseNumber(const char* text, int low, int high, int& value)
{
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // An empty text would be read as 0, and "12x" as 12; the first two tests refuse them. A number
    // too large for long is clamped by strtol and then fails the range test. `value` is not
    // touched on failure.
    if (!*text || *end || n < low || n > high)
        return false;
    value = static_cast<int>(n);
    return true;
}

// The runtime prints its fault to a stream; collecting it in a string lets it be used in a
// printf-style message.
std::string faultText(struct soap* soap)
{
    std::ostringstream text;
    soap_stream_fault(soap, text);
    return text.str();
}

// Notes the certificate a TLS client presents; the verdict stays the TLS library's.
int noteClientCertificate(int ok, X509_STORE_CTX* store)
{
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    // The library calls this for the certificates of the chain, and depth 0 is the client's own.
    // The subject is noted even when `ok` is 0, so tls.log can name a certificate that was
    // refused. The callback gets no soap pointer, which is why it goes through `current`.
    if (current && certificate && X509_STORE_CTX_get_error_depth(store) == 0) {
        char name[512];
        X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
        current->clientCertificate = name;
    }
    // Returning anything else would change whether the client is accepted.
    return ok;
}

// One line per TLS connection in tls.log.
void logHandshake(Server& s, struct soap* soap, bool done)
{
    std::string line = "handshake refused";
    // Version and cipher are only known after a completed handshake; a refused one still gets its
    // line, with the client certificate if one was seen.
    if (done && soap->ssl) {
        const SSL_CIPHER* cipher = SSL_get_current_cipher(soap->ssl);
        line = std::string("handshake done, ") + SSL_get_version(soap->ssl) + " "
            + (cipher ? SSL_CIPHER_get_name(cipher) : "?");
    }
    std::ofstream(s.options.logDir + "/tls.log", std::ios::app)
        << line << "; client certificate: " << (s.clientCertificate.empty() ? "none" : s.clientCertificate) << "\n";
}

// With --port 0 the system chooses the port, so the number to announce has to be read back from
// the socket. The storage is large enough for both address families, and the port is converted
// from network byte order. -1 means that it could not be read.
int boundPort(SOAP_SOCKET socket)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

} // namespace

// Runs in order: read and check the options, load the issuer, prepare fixed response bodies, set
// up the runtime and TLS, listen, and then serve one connection after another without returning.
// Everything that can be refused is refused before the listening line is printed.
int main(int argc, char** argv)
{
    Options o;
    // getopt_long returns these values. They start at 1 and stay far below the question mark it
    // returns for a faulty option, which ends up in the default case.
    enum { Port = 1, Host, Cert, Key, Ca, IssuerCert, IssuerKey, HolderCa, LogDir, ModeOpt, Delay, ResponseFile,
           Plain, AcceptVersion0, Tls12, Tls10, Ciphers, Size, Pki, Help };
    const option longOptions[] = {
        {"port", required_argument, nullptr, Port}, {"host", required_argument, nullptr, Host},
        {"cert", required_argument, nullptr, Cert}, {"key", required_argument, nullptr, Key},
        {"ca", required_argument, nullptr, Ca}, {"issuer-cert", required_argument, nullptr, IssuerCert},
        {"issuer-key", required_argument, nullptr, IssuerKey}, {"holder-ca", required_argument, nullptr, HolderCa},
        {"log-dir", required_argument, nullptr, LogDir},
        {"mode", required_argument, nullptr, ModeOpt}, {"delay", required_argument, nullptr, Delay},
        {"response-file", required_argument, nullptr, ResponseFile},
        {"plain-http", no_argument, nullptr, Plain}, {"accept-version-0", no_argument, nullptr, AcceptVersion0},
        {"tls12", no_argument, nullptr, Tls12}, {"tls10", no_argument, nullptr, Tls10},
        {"ciphers", required_argument, nullptr, Ciphers}, {"size", required_argument, nullptr, Size},
        {"pki", required_argument, nullptr, Pki}, {"help", no_argument, nullptr, Help},
        {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (c) {
        case Port:
            if (!parseNumber(optarg, 0, 65535, o.port))
                return usage("--port needs a number from 0 to 65535");
            break;
        case Host: o.host = optarg; break;
        case Cert: o.cert = optarg; break;
        case Key: o.key = optarg; break;
        case Ca: o.ca = optarg; break;
        case IssuerCert: o.issuerCert = optarg; break;
        case IssuerKey: o.issuerKey = optarg; break;
        // The only option that adds up when repeated; for the others with a value the last one
        // wins.
        case HolderCa: o.holderCas.push_back(optarg); break;
        case LogDir: o.logDir = optarg; break;
        case ModeOpt: {
            bool known = false;
            for (const auto& [name, mode] : modeNames)
                if (std::strcmp(optarg, name) == 0) {
                    o.mode = mode;
                    known = true;
                }
            if (!known)
                return usage("unknown --mode");
            break;
        }
        case Delay:
            if (!parseNumber(optarg, 0, 86400, o.delay))
                return usage("--delay needs a number of seconds");
            break;
        case ResponseFile: o.responseFile = optarg; break;
        case Plain: o.plainHttp = true; break;
        case AcceptVersion0: o.acceptVersion0 = true; break;
        case Tls12: o.tls12 = true; break;
        case Tls10: o.tls10 = true; break;
        case Ciphers: o.ciphers = optarg; break;
        case Size: {
            char* end = nullptr;
            // Read as long long, since sizes beyond the range of int are meant to be possible.
            // Negative numbers are refused because -1 stands for "not given".
            o.size = std::strtoll(optarg, &end, 10);
            if (!*optarg || *end || o.size < 0)
                return usage("--size needs a number");
            break;
        }
        case Pki: o.pki = optarg; break;
        case Help: return usage(nullptr);
        default: return usage("unknown option");
        }
    }
    if (optind != argc)
        return usage("unexpected argument");
    // The PKI fills in what was not given one by one, whatever the order of the options.
    if (!o.pki.empty()) {
        // Each pair holds a pointer into `o` and the file name to use if that option is still
        // empty. With --pki p --cert x.pem the certificate stays x.pem and the key becomes
        // p/server.key.
        for (auto [value, name] : {std::pair{&o.cert, "server.pem"}, {&o.key, "server.key"}, {&o.ca, "ca.pem"},
                                   {&o.issuerCert, "ca.pem"}, {&o.issuerKey, "ca.key"}})
            if (value->empty())
                *value = o.pki + "/" + name;
    }
    if (o.port < 0 || o.logDir.empty() || o.issuerCert.empty() || o.issuerKey.empty())
        return usage("--port, --log-dir and --pki (or --issuer-cert and --issuer-key) are required");
    if (!o.plainHttp && (o.cert.empty() || o.key.empty() || o.ca.empty()))
        return usage("--pki (or --cert, --key and --ca) is required unless --plain-http is given");
    // A test stand-in: never reachable from other machines.
    if (o.host != "127.0.0.1" && o.host != "::1" && o.host != "localhost")
        return usage("--host must be a loopback address");
    // True when exactly one of the two is given, so either one without the other is refused.
    if ((o.mode == Mode::Raw) != !o.responseFile.empty())
        return usage("--response-file goes with --mode raw, and only with it");
    if (o.tls10 && o.tls12)
        return usage("--tls10 and --tls12 exclude each other");

    // Outlives the loop below, which matters because soap->user and `current` point to it.
    Server s;
    s.options = o;
    std::string error;
    if (!s.issuer.load(o.issuerCert, o.issuerKey, o.holderCas, error)) {
        std::fprintf(stderr, "kestrova-testca: %s\n", error.c_str());
        return 1;
    }
    if (o.mode == Mode::Raw) {
        std::ifstream in(o.responseFile, std::ios::binary);
        std::ostringstream body;
        // Read once at start-up, so an unreadable file stops the program here, and later changes
        // to the file have no effect on the answers.
        body << in.rdbuf();
        if (!in) {
            std::fprintf(stderr, "kestrova-testca: cannot read %s\n", o.responseFile.c_str());
            return 1;
        }
        s.rawResponse = body.str();
    }
    // Without --size the padding is 2 to the power of 30, that is 1073741824 blanks. The work is
    // done before listening starts.
    if (o.mode == Mode::GzipBomb)
        s.rawResponse = gzipBomb(o.size >= 0 ? o.size : 1LL << 30);

    // Writing to a connection that the client has closed would otherwise end the process by
    // signal. The modes that send without end rely on seeing a failed send instead.
    std::signal(SIGPIPE, SIG_IGN);
    soap_ssl_init();
    struct soap* soap = soap_new();
    soap->user = &s;
    // Lets a restarted service bind the same port while connections of the previous run are still
    // in the system's waiting state.
    soap->bind_flags = SO_REUSEADDR;
    // Seconds. As there is one thread, a client that stops reading or sending would otherwise hold
    // up the service without limit.
    soap->send_timeout = 30;
    soap->recv_timeout = 30;
    // The original has to be saved before the replacement is put in; the other way round teeRecv
    // would call itself. The same holds for fparse and countRequest below.
    s.recv = soap->frecv;
    soap->frecv = teeRecv;
    s.parse = soap->fparse;
    soap->fparse = countRequest;
    // Needs to be set before the first handshake, as noteClientCertificate records nothing without
    // it.
    current = &s;
    soap->fget = probeGet;

    if (!o.plainHttp) {
        // A client certificate is required, and the system's default CA directory is left out, so
        // that the CAs from --ca decide which clients get in.
        const unsigned short flags =
            SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION | SOAP_SSL_NO_DEFAULT_CA_PATH | SOAP_TLSv1;
        soap->fsslverify = noteClientCertificate;
        // An outdated server: TLS 1.0 and its suites need the TLS library's lowest security level.
        const std::string ciphers = !o.ciphers.empty() ? o.ciphers : o.tls10 ? "AES128-SHA" : "";
        // The runtime wants key and certificate in one file; they come separately here.
        if (soap_ssl_server_context(soap, flags, nullptr, nullptr, o.ca.c_str(), nullptr, nullptr,
                                    nullptr, "kestrova-testca")
            || SSL_CTX_use_certificate_chain_file(soap->ctx, o.cert.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(soap->ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_check_private_key(soap->ctx) != 1
            || (o.tls12 && SSL_CTX_set_max_proto_version(soap->ctx, TLS1_2_VERSION) != 1)
            || (o.tls10 && (SSL_CTX_set_min_proto_version(soap->ctx, TLS1_VERSION) != 1
                            || SSL_CTX_set_max_proto_version(soap->ctx, TLS1_VERSION) != 1))
            || (!ciphers.empty() && SSL_CTX_set_cipher_list(soap->ctx, (ciphers + ":@SECLEVEL=0").c_str()) != 1)) {
            // The OpenSSL calls in the condition do not set soap->error, so a failure in one of
            // them gets the fixed text, and only the runtime's own failure has a fault to print.
            std::fprintf(stderr, "kestrova-testca: TLS set-up failed: %s\n",
                         soap->error ? faultText(soap).c_str() : "server certificate or key unusable");
            return 1;
        }
    }

    // Binds the IPv4 loopback address for the name, so the outcome does not depend on how the
    // machine resolves it. The listening line still shows the host as it was given.
    const char* bindHost = o.host == "localhost" ? "127.0.0.1" : o.host.c_str();
    // Up to about 16 connections can wait in the system's queue while one is being served.
    if (!soap_valid_socket(soap_bind(soap, bindHost, o.port, 16))) {
        std::fprintf(stderr, "kestrova-testca: cannot listen on %s:%d: %s\n", bindHost, o.port,
                     faultText(soap).c_str());
        return 1;
    }
    std::printf("kestrova-testca: listening on %s:%d\n", o.host.c_str(), boundPort(soap->master));
    // Standard output is buffered when it goes to a pipe, and a program that waits for this line
    // before it connects would wait for ever without the flush.
    std::fflush(stdout);

    for (;;) {
        if (!soap_valid_socket(soap_accept(soap))) {
            std::fprintf(stderr, "kestrova-testca: accept failed: %s\n", faultText(soap).c_str());
            continue;
        }
        // Clears what belongs to the previous connection; otherwise its bytes would be saved with
        // the new request and its certificate named in the new line of tls.log.
        s.received.clear();
        s.requestStart = 0;
        s.logged = false;
        s.clientCertificate.clear();
        ++s.connections;
        // Written before the handshake, so that a connection which fails there or never sends
        // anything is counted as well.
        writeCounts(s);
        // With plain http the handshake is skipped and the connection goes straight to soap_serve.
        // After a refused handshake nothing is served, but the clean-up below still runs.
        if (!o.plainHttp && soap_ssl_accept(soap)) {
            logHandshake(s, soap, false);
            std::fprintf(stderr, "kestrova-testca: TLS handshake refused: %s\n", faultText(soap).c_str());
        } else {
            if (!o.plainHttp) {
                ++s.handshakes;
                writeCounts(s);
                logHandshake(s, soap, true);
            }
            // Reads the request through teeRecv and countRequest and calls the handler of the
            // operation. Its result is not needed here: a request that reached a handler has set
            // `logged`.
            soap_serve(soap);
            // Covers what arrived but reached no handler, such as a body that is not valid XML. A
            // client that connected and left without sending a byte leaves no request file.
            if (!s.logged && !s.received.empty())
                saveRequest(soap, "unreadable request\n");
        }
        // The order is the runtime's rule: soap_destroy deletes the C++ objects it manages, then
        // soap_end frees the remaining memory of this request.
        soap_destroy(soap);
        soap_end(soap);
        // Closes the connection in every case. The answer without a length ends only through this,
        // and the modes silent and close depend on it too.
        soap_force_closesock(soap);
    }
}
