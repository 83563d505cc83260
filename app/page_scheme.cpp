/*
 * Serves the page's compiled-in files to the web view over the app's own URI scheme.
 * register_page_scheme marks the scheme as secure and CORS-enabled on the context, then sends
 * every request on it to serve. serve turns an empty or "/" path into "/index.html" and answers
 * only addresses under page_origin whose file page::page_file finds. answer wraps the bytes
 * without copying them, into a response that carries the content security policy, no-store caching
 * and nosniff; anything else gets a plain-text 404.
 */
#include "app/page_scheme.hpp"

#include "app/config.hpp"
#include "page/page.hpp"

#include <string>

namespace tarnwick::app {

namespace {

    // Builds and finishes one response; the media type is copied into a std::string because a
    // string_view need not end in a null byte, and the same copy feeds both the response's type
    // and its Content-Type header.
    void answer(WebKitURISchemeRequest* request, int status, char const* reason, std::string_view bytes,
        std::string_view media_type)
    {
        // The compiled-in bytes live as long as the program: no copy.
        GBytes* data = g_bytes_new_static(bytes.data(), bytes.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
        std::string type(media_type);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        std::string csp(page::content_security_policy());
        soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        // Each object made here holds a reference of its own, dropped once the request has been
        // finished with the response.
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(data);
    }

    void serve(WebKitURISchemeRequest* request, gpointer)
    {
        char const* uri = webkit_uri_scheme_request_get_uri(request);
        // A null path becomes empty, so it falls into the index case below.
        std::string path
            = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
        if (path.empty() || path == "/")
            path = "/index.html";
        if (is_page_address(uri)) {
            if (auto file = page::page_file(path)) {
                answer(request, 200, "OK", file->bytes, file->media_type);
                return;
            }
        }
        // The 404 body is a string literal, so it too outlives the response, as answer's no-copy
        // bytes require.
        answer(request, 404, "Not Found", "not found", "text/plain; charset=utf-8");
    }

} // namespace

void register_page_scheme(WebKitWebContext* context)
{
    std::string scheme(page_scheme);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
}

bool is_page_address(char const* uri)
{
    // A null address is never the page.
    if (!uri)
        return false;
    std::string_view u(uri);
    // The origin followed by a path: "tarnwick://app/…"; not "tarnwick://app.other/" nor "tarnwick://app@…".
    return u.starts_with(page_origin) && u.size() > page_origin.size() && u[page_origin.size()] == '/';
}

} // namespace tarnwick::app
