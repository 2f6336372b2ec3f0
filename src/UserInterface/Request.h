#pragma once
// One client command from the moment a transport has parsed it until its
// reply has gone out: the envelope, the caller, and the reply under
// construction (an ordered map, errors, warnings, headers, or a streamed
// file).
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "UserInterface/FileStream.h"
#include "core/JsonText.h"
#include "core/ReplyText.h"
#include "host/WhoMayCall.h"

namespace quillon {

class Request {
 public:
  using Header = std::pair<std::string, std::string>;

  // Throws std::invalid_argument when `command` is not an object holding
  // "Request"; no reply exists then and the transport answers itself.
  explicit Request(Json command, std::optional<std::string> clientIP = std::nullopt,
                   bool isWebsocket = false);

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Merges `ndict` into the reply, or below the key path `path`. Never
  // throws: a failure joins `errors` and is logged.
  void add_to_Response(const Json& ndict, const std::vector<std::string>& path = {});
  // Merges `d2` into `d1` in place: objects merge recursively, anything
  // else replaces; new keys go to the end, old keys keep their place.
  static void Response_update(Json& d1, const Json& d2);

  // The live reply map.
  Json& get_response() { return response_; }
  const Json& get_response() const { return response_; }

  // A placeholder for the reply map: `writer` appends that part's text
  // when the reply is written (and again should it be written anew).
  Json write_with_reply(LaterReplyParts::Writer writer) { return laterParts_.add(std::move(writer)); }
  const LaterReplyParts& later_parts() const { return laterParts_; }

  void process_warnings();
  void process_errors();
  void processEcho(bool addEcho);
  void process_response();
  // Completes the reply and writes it in the reply form (pure ASCII, so the
  // text is also its UTF-8 bytes), once: the text stands until the reply is
  // added to.
  const std::string& write_reply();
  // The written reply, written now when it is not yet; hands the text over.
  std::string get_response_to_send();

  // Switches the reply to a streamed file named `filename`.
  void setResponseFile(const std::string& filename = "file");
  // The file's length, known before its first byte (a "Content-Length").
  void setResponseLength(std::uint64_t bytes);
  void setReady();
  bool isReady() const;
  // Appends one chunk of the file. A producer on a thread of its own holds
  // a fileWriter() until it is done; the dispatcher marks a file reply
  // without a live writer complete once the action returns.
  void appendFileBytes(std::string chunk);
  // A producer's handle; the file is complete once every handle is gone.
  FileWriter fileWriter();
  const std::shared_ptr<FileStream>& fileStream() const { return fileBytes_; }

  // Removes and returns the first remaining header, or nothing.
  std::optional<Header> getHeader();

  // The command as one log line: "file" parameters shown by length,
  // credentials masked.
  std::string text_form() const;

  // This request's reply never carries "Echo" (MQTT topics).
  void disableEcho() { echoEnabled_ = false; }
  bool echoEnabled() const { return echoEnabled_; }

  bool isWebsocket = false;
  // The command as the client sent it, for the echo (which it moves into).
  Json clientCommand;
  Json command;
  // Once named _Response.
  Json response_;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::optional<std::string> clientIp;
  // Whose page made the call, as the transport judged it.
  CallerSite site = CallerSite::noOrigin;
  // Who a failure of this request is counted against in the log when it
  // repeats ("channel main"); empty: its caller's address.
  std::string failureSource;
  std::deque<Header> headers;
  bool isFile = false;

 private:
  std::shared_ptr<FileStream> fileBytes_;
  bool echoEnabled_ = true;
  // The echo is in the reply: `clientCommand` has moved into it.
  bool echoed_ = false;
  std::optional<std::string> written_;
  LaterReplyParts laterParts_;
};

// The "Content-Disposition" value of a download: the name quoted and
// escaped, control characters removed, and `filename*` (UTF-8, percent
// encoded) beside an ASCII stand-in when the name is not plain ASCII.
std::string content_disposition(const std::string& filename);

// Joins texts with ", ".
std::string join_texts(const std::vector<std::string>& texts);

}  // namespace quillon
