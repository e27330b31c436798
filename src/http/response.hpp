#pragma once
// The answer a handler returns: a whole message, a streamed body written chunk by chunk, or a
// WebSocket upgrade. Built on the task that serves the request; not shared between threads.
#include <functional>
#include <string>
#include <string_view>

#include "http/common.hpp"

namespace quillbeck::http {

class WebSocket;

// The sink of a streamed answer body. Each write is sent as one chunk of the chunked encoding
// and flushed before the write completes. Used only by the task that serves the request.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends one chunk (an empty chunk is skipped). False when the client has gone away; the
  // producer should then stop.
  virtual Task<bool> write(std::string_view chunk) = 0;
  // Sends the last chunk and the body's end in one write; nothing may be written after it.
  virtual Task<bool> write_last(std::string_view chunk) = 0;
  // Sends what is held back: the head of an answer whose head waits for its first chunk. A
  // producer of such an answer calls it before it waits for anything. False when the client
  // has gone away.
  virtual Task<bool> flush() = 0;
  // True once the client has closed its side or the connection broke.
  virtual bool client_gone() const = 0;
  // Completes when the client goes away. Meant to be raced with `||` against the producer's
  // own wait (for example the next upstream chunk) so that a vanished client is noticed even
  // while nothing is being written.
  virtual Task<void> wait_client_gone() = 0;
  // Marks the body as broken: once the producer returns, the connection is closed without the
  // body's proper end, so the client reports an error instead of taking a cut answer as whole.
  virtual void fail() {}
};

using StreamProducer = std::function<Task<void>(BodyWriter&)>;
using UpgradeHandler = std::function<Task<void>(WebSocket)>;

struct Response {
  bhttp::response<bhttp::string_body> message;
  StreamProducer stream;    // when set, the body is produced by it, chunked
  UpgradeHandler upgrade;   // when set, the connection becomes a WebSocket (status 101)
  // With `stream`: the head is not written before the producer runs but with its first chunk (or
  // at its flush(), or when it returns), so that a head and a chunk ready together go out in one
  // write. The producer must then flush() before any wait, so that the head is never delayed.
  bool head_with_first_chunk = false;
  // Work that the answer does not wait for: run by the server once the answer has been written
  // (or could not be, the client gone), before the connection's next request is read, with the
  // answer as it was handed over. A handler that records what it answered does it here, so
  // that the client has its answer first.
  std::function<Task<void>(const Response&)> after_sent;

  Response() { message.result(bhttp::status::ok); }
  explicit Response(bhttp::status status) { message.result(status); }

  // Plain text, "text/plain; charset=utf-8".
  static Response text(bhttp::status status, std::string body);
  // JSON text, "application/json".
  static Response json(bhttp::status status, std::string body);
  // No body at all.
  static Response empty(bhttp::status status) { return Response(status); }
  // A body produced chunk by chunk as the producer writes it.
  static Response streaming(bhttp::status status, StreamProducer producer);

  bhttp::status status() const { return message.result(); }
  std::string_view body() const { return message.body(); }
  // Sets a header field, replacing earlier ones of that name. Refuses, changing nothing, a name
  // that is not a token or a value holding CR, LF or NUL. Fields set on `message` directly are
  // checked when the answer is written: a head that fails is replaced by a bare 500.
  [[nodiscard]] bool set(bhttp::field name, std::string_view value);
  [[nodiscard]] bool set(std::string_view name, std::string_view value);
};

}  // namespace quillbeck::http
