#pragma once
// Short names for the Asio and Beast namespaces used across the HTTP toolkit, and the one
// completion token every coroutine here uses: I/O errors come back as values.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quillbeck::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

template <class T = void>
using Task = asio::awaitable<T>;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The default limit on a request body read whole: 2 MiB.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

}  // namespace quillbeck::http
