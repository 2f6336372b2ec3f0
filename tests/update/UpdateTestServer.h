/*
 * Gives update tests a complete counterpart inside their own process. TestCa writes the
 * authority's certificate and the server's certificate and key as PEM files, and HttpsTestServer
 * loads the server's pair and answers from a table of routes that a test may change while the
 * server runs. ZipBuilder only collects members and settings until bytes() lays out the whole
 * archive. LoopbackEndpoint ties folder, authority and server together and fills in settings that
 * name the server's URL and the CA file.
 */
#pragma once
// The update endpoint in miniature: a test certificate authority made with
// OpenSSL, an HTTPS server on 127.0.0.1 signed by it (Boost.Beast) serving
// fixed replies per path and counting requests, and a ZIP archive builder.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <optional>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"
#include "update/UpdateSettings.h"

namespace quillon::test {

namespace fs = std::filesystem;

// A certificate authority and a server certificate for 127.0.0.1 (or
// another address) signed by it.
class TestCa {
 public:
  explicit TestCa(const fs::path& folder, const std::string& server_ip = "127.0.0.1")
      : ca_file(folder / "ca.pem"), cert_file(folder / "server.pem"), key_file(folder / "server.key") {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    // Passing its own key as signer and no issuer makes this certificate self-signed. It has to
    // exist before the server's, which takes its issuer name from it.
    X509* ca = make_cert(caKey, caKey, nullptr, "Quillon Test CA", "critical,CA:TRUE", nullptr);
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    const std::string san = "IP:" + server_ip;
    X509* server = make_cert(serverKey, caKey, ca, server_ip.c_str(), "CA:FALSE", san.c_str());
    write_pem(ca_file, [&](FILE* f) { PEM_write_X509(f, ca); });
    write_pem(cert_file, [&](FILE* f) { PEM_write_X509(f, server); });
    write_pem(key_file, [&](FILE* f) { PEM_write_PrivateKey(f, serverKey, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
  }
  fs::path ca_file, cert_file, key_file;

 private:
  // Without an issuer the certificate names itself as issuer and serves as its own extension
  // context. A null `san` leaves the alternative names out.
  static X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, const char* constraints,
                         const char* san) {
    // Shared by all instances in the process, so no two certificates get the same number: the
    // first TestCa uses 1 for the authority and 2 for the server.
    static std::atomic<long> serial{1};
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Both times are seconds relative to now: valid since a minute ago and for another hour.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // The name is copied here, so the CN must already be in it; otherwise a self-signed
    // certificate would get an empty issuer.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    add_ext(x, &ctx, NID_basic_constraints, constraints);
    if (san) add_ext(x, &ctx, NID_subject_alt_name, san);
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(x, signer, EVP_sha256());
    return x;
  }
  static void add_ext(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    // -1 appends the extension. The certificate stores its own copy, which is why this one is
    // freed right after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  template <class F>
  static void write_pem(const fs::path& file, F write) {
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + file.string());
    write(f);
    std::fclose(f);
  }
};

struct Route {
  int status = 200;
  std::string body;
  std::string location;  // a redirect's target
  // Sends only this many bytes of the body, then drops the connection
  // (no TLS close), the announced length unchanged.
  std::optional<std::size_t> cut_after = std::nullopt;
};

// Serves one request per connection, one connection at a time, on its own
// thread; on 127.0.0.1, or on a listening socket made elsewhere (a network
// namespace's address).
class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TestCa& ca, int listening_fd = -1)
      : ssl_(boost::asio::ssl::context::tls_server), acceptor_(ioc_) {
    ssl_.use_certificate_chain_file(ca.cert_file.string());
    ssl_.use_private_key_file(ca.key_file.string(), boost::asio::ssl::context::pem);
    namespace ip = boost::asio::ip;
    if (listening_fd >= 0) {
      // The acceptor takes the descriptor over and closes it in stop(). It must be an IPv4 socket
      // that is already bound and listening, since neither is done here.
      acceptor_.assign(ip::tcp::v4(), listening_fd);
    } else {
      // Port 0 lets the kernel pick one, which is read back below, so several servers can run side
      // by side.
      ip::tcp::endpoint at(ip::make_address("127.0.0.1"), 0);
      acceptor_.open(at.protocol());
      acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
      acceptor_.bind(at);
      acceptor_.listen();
    }
    host_ = acceptor_.local_endpoint().address().to_string();
    port_ = acceptor_.local_endpoint().port();
    // The socket is already listening at this point, so a client that connects before the thread
    // reaches accept waits in the backlog instead of being refused.
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpsTestServer() { stop(); }

  int port() const { return port_; }
  std::string base() const { return "https://" + host_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    // A new object replaces the old route instead of changing it, so a reply under way goes on
    // with the route it already holds.
    routes_[path] = std::make_shared<const Route>(std::move(route));
  }
  void set(const std::string& path, std::string body) { set(path, Route{200, std::move(body), {}, {}}); }
  int requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }

  // Closes the listening socket: later requests find nothing there.
  void stop() {
    // The first caller does the work and later ones return at once, as when the destructor follows
    // an explicit stop(). The flag is set before the wake-up connection, so serve() finds it set
    // when accept returns.
    if (stopping_.exchange(true)) return;
    // Wakes the blocking accept with a connection of our own.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(ioc_);
    wake.connect({boost::asio::ip::make_address(host_), static_cast<unsigned short>(port_)}, ec);
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, when the serving thread no longer uses the acceptor.
    acceptor_.close(ec);
  }

 private:
  void serve() {
    namespace beast = boost::beast;
    namespace http = beast::http;
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      // Tested before the error code, so the wake-up connection from stop() ends the loop without
      // a handshake being tried on it.
      if (stopping_) return;
      if (ec) continue;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), ssl_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      // A client that refuses the certificate fails here; the connection is dropped uncounted and
      // the next one is accepted.
      if (ec) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) continue;
      // The target includes any query string, so a request for /a?x=1 does not match a route set
      // for /a.
      const std::string path(req.target());
      // Held, not copied: a body may be hundreds of MiB.
      std::shared_ptr<const Route> route = std::make_shared<const Route>(Route{404, "not here", {}, {}});
      {
        std::lock_guard lock(mutex_);
        // Counted before the reply is written, so a client that has its reply is already in the
        // count. Paths without a route are counted too.
        ++counts_[path];
        if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
      }
      // Only the header goes through the serializer; the body is written straight from the shared
      // route below, which avoids copying it into a response.
      http::response<http::empty_body> res{static_cast<http::status>(route->status), req.version()};
      if (!route->location.empty()) res.set(http::field::location, route->location);
      res.keep_alive(false);
      // The full length is announced even when the body will be cut: with 100 bytes and cut_after
      // 40 the client is told 100 and receives 40.
      res.content_length(route->body.size());
      http::response_serializer<http::empty_body> head(res);
      http::write_header(stream, head, ec);
      if (ec) continue;
      // The minimum keeps a cut_after larger than the body from reading past its end.
      const std::size_t sent = std::min(route->body.size(), route->cut_after.value_or(route->body.size()));
      boost::asio::write(stream, boost::asio::buffer(route->body.data(), sent), ec);
      if (route->cut_after) {
        // Shutting down the TCP socket below the TLS layer leaves out the close_notify that
        // stream.shutdown() would send.
        stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        continue;
      }
      stream.shutdown(ec);
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string host_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;  // guards routes_ and counts_
  std::map<std::string, std::shared_ptr<const Route>> routes_;
  std::map<std::string, int> counts_;
};

// A ZIP archive built in memory, members deflated unless told otherwise;
// with `zip64()`, every size, offset and count is in the ZIP64 records.
class ZipBuilder {
 public:
  struct Member {
    std::string name;
    std::string content;
    std::uint32_t unix_mode = 0100644;  // S_IFLNK | 0777 makes a symbolic link entry
    bool deflate = true;
  };
  ZipBuilder& add(Member m) {
    members_.push_back(std::move(m));
    return *this;
  }
  ZipBuilder& file(const std::string& name, const std::string& content) { return add({name, content}); }
  // The headers of the member added last claim this size instead of its own
  // (past 32 bits only with `zip64()`).
  ZipBuilder& claim_size(std::uint64_t size) {
    // Stored by the index of the last member, so an add() must come first. Only the size fields
    // change; data and checksum stay those of the real content.
    claimed_[members_.size() - 1] = size;
    return *this;
  }
  ZipBuilder& zip64() {
    zip64_ = true;
    return *this;
  }

  // One pass writes each member's local header and data to `out` and its central entry to
  // `directory`, which is appended once all members are placed. No state changes, so repeated
  // calls give the same bytes.
  std::string bytes() const {
    std::string out, directory;
    // The all-ones value in a 32-bit field tells a reader to take the real value from the ZIP64
    // data.
    const std::uint32_t in_zip64 = 0xffffffff;
    for (std::size_t index = 0; index < members_.size(); ++index) {
      const Member& m = members_[index];
      const std::string packed = m.deflate ? deflate(m.content) : m.content;
      // ZIP checksums the uncompressed content, whichever method stores it.
      const std::uint32_t crc =
          crc32(0L, reinterpret_cast<const Bytef*>(m.content.data()), static_cast<uInt>(m.content.size()));
      const std::uint16_t method = m.deflate ? 8 : 0;
      const auto claimed = claimed_.find(index);
      const std::uint64_t size = claimed != claimed_.end() ? claimed->second : m.content.size();
      // Taken before the header is appended, as the central entry must point at the header's
      // start. After a first member named "a" with 3 stored bytes and no ZIP64, the second starts
      // at 30 + 1 + 3 = 34.
      const std::size_t offset = out.size();
      const std::uint16_t version = zip64_ ? 45 : 20;
      std::string local_extra, central_extra;
      if (zip64_) {
        // Tag 1 marks the ZIP64 extra field, and 16 is its length: two 64-bit sizes, the
        // uncompressed one first, unlike in the fixed header. The central entry adds the offset,
        // hence 24.
        u16(local_extra, 1), u16(local_extra, 16), u64(local_extra, size), u64(local_extra, packed.size());
        u16(central_extra, 1), u16(central_extra, 24), u64(central_extra, size), u64(central_extra, packed.size());
        u64(central_extra, offset);
      }
      u32(out, 0x04034b50), u16(out, version), u16(out, 0), u16(out, method), u16(out, 0), u16(out, 0x21);
      u32(out, crc), u32(out, zip64_ ? in_zip64 : packed.size()), u32(out, zip64_ ? in_zip64 : size);
      u16(out, m.name.size()), u16(out, local_extra.size());
      out += m.name + local_extra + packed;
      // The 3 in the high byte names Unix as the creating system, so that readers look for a file
      // mode in the upper half of the external attributes, where unix_mode is shifted below.
      u32(directory, 0x02014b50), u16(directory, 3 << 8 | version), u16(directory, version), u16(directory, 0);
      u16(directory, method), u16(directory, 0), u16(directory, 0x21), u32(directory, crc);
      u32(directory, zip64_ ? in_zip64 : packed.size()), u32(directory, zip64_ ? in_zip64 : size);
      u16(directory, m.name.size()), u16(directory, central_extra.size()), u16(directory, 0), u16(directory, 0);
      u16(directory, 0), u32(directory, m.unix_mode << 16), u32(directory, zip64_ ? in_zip64 : offset);
      directory += m.name + central_extra;
    }
    const std::size_t start = out.size();
    out += directory;
    if (zip64_) {
      const std::size_t record_at = out.size();
      // 44 is the length of the record after its signature and this length field: 2 + 2 + 4 + 4
      // for versions and disk numbers, then four 64-bit values of 8 bytes each.
      u32(out, 0x06064b50), u64(out, 44), u16(out, 3 << 8 | 45), u16(out, 45), u32(out, 0), u32(out, 0);
      u64(out, members_.size()), u64(out, members_.size()), u64(out, directory.size()), u64(out, start);
      // The locator gives the record's position, so a reader that starts from the end of the
      // archive can find it.
      u32(out, 0x07064b50), u32(out, 0), u64(out, record_at), u32(out, 1);
    }
    const std::size_t count = zip64_ ? 0xffff : members_.size();
    u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, count), u16(out, count);
    u32(out, zip64_ ? in_zip64 : directory.size()), u32(out, zip64_ ? in_zip64 : start), u16(out, 0);
    return out;
  }

 private:
  std::map<std::size_t, std::uint64_t> claimed_;
  bool zip64_ = false;
  // Low half first, as ZIP numbers are little-endian.
  static void u64(std::string& s, std::uint64_t v) {
    u32(s, v & 0xffffffff);
    u32(s, v >> 32);
  }
  // Writes the lowest 16 bits and drops the rest: 0x0304 becomes the bytes 04 03.
  static void u16(std::string& s, std::size_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  }
  static void u32(std::string& s, std::size_t v) {
    u16(s, v & 0xffff);
    u16(s, (v >> 16) & 0xffff);
  }
  static std::string deflate(const std::string& data) {
    z_stream z{};
    // Negative window bits give a raw deflate stream without zlib's header and trailer, which is
    // the form ZIP members hold.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Sized for the worst case, so a single call with Z_FINISH can complete the stream; the unused
    // tail is cut off afterwards.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    ::deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  std::vector<Member> members_;
};

// The endpoint with its CA in a temp folder, and settings that point at it:
// running 1.4.0 on linux x64, the update folder inside the temp folder.
struct LoopbackEndpoint {
  LoopbackEndpoint() : ca(dir.path()), server(ca) {
    // The port is known only once the server member has been constructed, so the URL is filled in
    // here.
    settings.server_url = server.base();
    settings.ca_file = ca.ca_file.string();
    settings.running_version = "1.4.0";
    settings.architecture = "x64";
    settings.update_path = dir / "update";
    settings.update_log = dir / "updatelog.txt";
  }
  // The order of these members matters: the folder must exist before the authority writes into it,
  // and the server loads the authority's files. Destruction runs backwards, so the server stops
  // before the folder is removed.
  TempDir dir;
  TestCa ca;
  HttpsTestServer server;
  UpdateSettings settings;
};

}  // namespace quillon::test
