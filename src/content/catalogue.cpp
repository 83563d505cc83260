/*
 * Talks to the content catalogue over HTTP: searches projects for the selected server, picks the
 * file of a project that fits the server's game version and loaders, and downloads it into the
 * category's folder. fetch_catalogue performs every GET under one byte limit and maps failures to
 * user-facing sentences; replies are then parsed strictly under a memory cap and read record by
 * record, where one malformed record fails the whole reply. Icon and download addresses are kept
 * only when they start with the core's content-delivery prefix.
 */
#include "content/catalogue.hpp"

#include "content/files.hpp"
#include "install/download.hpp"
#include "util/unicode_text.hpp"

#include <algorithm>

namespace tarnwick::content {

namespace {

    std::string status_text(long status, std::string const& url)
    {
        // For status 404 the text is `HTTP status 404 for url (`, then the full address with its
        // query, then `)`.
        return "HTTP status " + std::to_string(status) + " for url (" + url + ")";
    }

    // GETs a catalogue document: the three failures differ per caller only in their sentences.
    struct Wording {
        char const* refused;
        char const* unreadable;
    };

    awaitable<Result<std::string>> fetch_catalogue(Core& core, HttpRequest request, Wording wording)
    {
        // The address is built before the request is moved into send, so the status text can still
        // show it.
        auto url = HttpClient::build_url(request.url, request.query);
        request.body_limit = catalogue_document_limit;
        auto r = co_await core.http->send(std::move(request));
        if (!r.ok()) {
            // Body and TooLarge errors mean the server answered but its body could not be taken;
            // every other transport error gets the connection sentence, with the error's own text
            // kept as detail.
            if (r.error.kind == HttpErrorKind::Body || r.error.kind == HttpErrorKind::TooLarge)
                co_return fail(wording.unreadable, r.error.text);
            co_return fail("인터넷 연결을 확인해 주세요", r.error.text);
        }
        // Only 400 to 599 are refused; any other status, 3xx included, hands its body on to be
        // parsed.
        if (r.value->status >= 400 && r.value->status <= 599)
            co_return fail(wording.refused, status_text(r.value->status, url));
        co_return std::move(r.value->body);
    }

    Result<json> parse_reply(std::string_view body, std::uint64_t max_memory)
    {
        // max_memory bounds what parsing may build; any parse failure becomes one `error decoding
        // response body` message.
        auto parsed = parse_json_strict(body, DuplicateKeys::Mark, max_memory);
        if (!parsed)
            return fail("error decoding response body: " + parsed.failure().message());
        return parsed;
    }

    Result<SearchHit> read_hit(json const& value, std::string_view cdn_prefix)
    {
        RecordReader r(
            value, "struct SearchHit", { "project_id", "title", "description", "icon_url", "downloads", "author" });
        SearchHit hit;
        auto id = r.text("project_id");
        auto title = r.text("title");
        auto description = r.text("description");
        auto icon = r.nullable_text("icon_url", false);
        auto downloads = r.u64("downloads");
        auto author = r.text("author");
        if (!r.ok())
            return r.error();
        hit.id = std::move(*id);
        hit.title = std::move(*title);
        hit.description = std::move(*description);
        // An icon is kept only when present, not null and on the prefix; an icon on any other host
        // leaves the hit without one rather than failing it.
        if (icon && *icon && (*icon)->starts_with(cdn_prefix))
            hit.icon_url = std::move(**icon);
        hit.downloads = *downloads;
        hit.author = std::move(*author);
        return hit;
    }

    Result<ProjectFile> read_file_record(json const& value)
    {
        RecordReader r(value, "struct ProjectFile", { "hashes", "url", "filename", "primary" });
        auto url = r.text("url");
        auto filename = r.text("filename");
        auto primary = r.boolean("primary");
        // hashes is read as a raw member and given its own reader only after the outer record
        // passed, so the pointer is dereferenced only once its read has succeeded.
        auto const* hashes = r.member("hashes");
        if (!r.ok())
            return r.error();
        RecordReader h(*hashes, "struct Hashes", { "sha512", "sha1" });
        auto sha1 = h.text("sha1");
        auto sha512 = h.text("sha512");
        if (!h.ok())
            return h.error();
        // The length is read where it is a plain count; anything else leaves the file's cap in charge.
        auto size = count_member(value, "size");
        return ProjectFile { std::move(*url), std::move(*filename), *primary, std::move(*sha1), std::move(*sha512),
            size };
    }

} // namespace

json to_json(SearchHit const& hit)
{
    json out = json::object();
    out["id"] = hit.id;
    out["title"] = hit.title;
    out["description"] = hit.description;
    out["iconUrl"] = hit.icon_url ? json(*hit.icon_url) : json(nullptr);
    out["downloads"] = hit.downloads;
    out["author"] = hit.author;
    return out;
}

std::string search_facets(ContentTarget const& target)
{
    json facets = json::array();
    // For a mod on 1.20.1 with loaders fabric and quilt the text is
    // [["project_type:mod"],["versions:1.20.1"],["categories:fabric","categories:quilt"],["server_side:required","server_side:optional"]];
    // a plugin stops after the loader group, other types after the version group.
    facets.push_back(json::array({ "project_type:" + target.project_type }));
    facets.push_back(json::array({ "versions:" + target.game_version }));
    // A plugin or mod with no loaders still adds an empty loader group.
    if (target.project_type == "plugin" || target.project_type == "mod") {
        json loaders = json::array();
        for (auto const& loader : target.loaders)
            loaders.push_back("categories:" + loader);
        facets.push_back(std::move(loaders));
    }
    if (target.project_type == "mod")
        facets.push_back(json::array({ "server_side:required", "server_side:optional" }));
    return dump_compact(facets);
}

Result<std::vector<SearchHit>> read_search_reply(std::string_view body, std::string_view cdn_prefix)
{
    auto parsed = parse_reply(body, search_reply_memory);
    if (!parsed)
        return std::move(parsed).failure();
    RecordReader r(*parsed, "struct SearchResponse", { "hits" });
    auto const* hits = r.member("hits");
    if (!r.ok())
        return r.error();
    // hits must be an array; one unreadable hit fails the whole reply, so no partial list is
    // returned.
    if (!hits->is_array())
        return fail("invalid type: " + describe_json(*hits) + ", expected a sequence for `hits`");
    std::vector<SearchHit> out;
    out.reserve(hits->size());
    for (auto const& value : *hits) {
        auto hit = read_hit(value, cdn_prefix);
        if (!hit)
            return std::move(hit).failure();
        out.push_back(std::move(*hit));
    }
    return out;
}

awaitable<Result<std::vector<SearchHit>>> search_content(Core& core, std::string category, std::string query)
{
    CO_TRY_ASSIGN(auto target, co_await resolve_content_target(core, std::move(category)));
    std::string trimmed(trim_white_space(query));
    HttpRequest request;
    request.url = catalogue_api_base(core) + "/search";
    request.query = {
        { "query", trimmed },
        { "limit", "24" },
        { "index", trimmed.empty() ? "downloads" : "relevance" },
        { "facets", search_facets(target) },
    };
    Wording wording { "목록을 가져오지 못했어요", "목록을 읽지 못했어요" };
    CO_TRY_ASSIGN(auto body, co_await fetch_catalogue(core, std::move(request), wording));
    // Reading errors are wrapped in the same sentence as a body that could not be received.
    auto hits = read_search_reply(body, cdn_prefix(core));
    if (!hits)
        co_return std::move(hits).failure().wrap("목록을 읽지 못했어요");
    co_return std::move(*hits);
}

bool is_valid_project_id(std::string_view id)
{
    // Example: `my-mod_2` passes, `a/b` and `a b` fail, and 65 characters fail even when each one
    // is allowed; only ASCII is tested, so any byte above 127 fails.
    if (id.empty() || id.size() > 64)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

Result<ProjectFile> pick_project_file(
    std::string_view body, std::string const& game_version, std::string_view cdn_prefix)
{
    auto parsed = parse_reply(body, version_list_memory);
    if (!parsed)
        return std::move(parsed).failure().wrap("정보를 읽지 못했어요");
    if (!parsed->is_array())
        return fail("정보를 읽지 못했어요", "invalid type: " + describe_json(*parsed) + ", expected a sequence");
    // The whole reply is read before anything is chosen: one malformed version makes it all unreadable.
    std::vector<std::vector<ProjectFile>> versions;
    for (auto const& value : *parsed) {
        RecordReader r(value, "struct ProjectVersion", { "files" });
        auto const* files = r.member("files");
        if (!r.ok())
            return r.error().wrap("정보를 읽지 못했어요");
        if (!files->is_array())
            return fail(
                "정보를 읽지 못했어요", "invalid type: " + describe_json(*files) + ", expected a sequence for `files`");
        std::vector<ProjectFile> list;
        for (auto const& f : *files) {
            auto file = read_file_record(f);
            if (!file)
                return std::move(file).failure().wrap("정보를 읽지 못했어요");
            list.push_back(std::move(*file));
        }
        versions.push_back(std::move(list));
    }
    // Versions without files are skipped; the first version with files decides, and later versions
    // are never looked at, even when its chosen file is refused.
    for (auto& files : versions) {
        if (files.empty())
            continue;
        // stable_partition moves primary files to the front in their original order, so files [a,
        // b primary, c primary] give b; with none primary, a stays first.
        std::stable_partition(files.begin(), files.end(), [](ProjectFile const& f) { return f.primary; });
        auto chosen = std::move(files.front());
        if (!chosen.url.starts_with(cdn_prefix))
            return fail("알 수 없는 내려받기 주소예요", chosen.url);
        return chosen;
    }
    return fail("마인크래프트 " + game_version + "용 파일이 아직 없어요");
}

awaitable<Result<ProjectFile>> find_project_file(Core& core, ContentTarget const& target, std::string project_id)
{
    // The id is checked before it is put into the request path.
    if (!is_valid_project_id(project_id))
        co_return fail("항목 정보가 올바르지 않아요");
    // Loaders and the game version go out as compact JSON arrays: loaders paper and spigot become
    // ["paper","spigot"], and 1.20.4 becomes ["1.20.4"].
    json loaders(target.loaders);
    HttpRequest request;
    request.url = catalogue_api_base(core) + "/project/" + project_id + "/version";
    request.query = {
        { "loaders", dump_compact(loaders) },
        { "game_versions", dump_compact(json::array({ target.game_version })) },
    };
    Wording wording { "정보를 가져오지 못했어요", "정보를 읽지 못했어요" };
    CO_TRY_ASSIGN(auto body, co_await fetch_catalogue(core, std::move(request), wording));
    co_return pick_project_file(body, target.game_version, cdn_prefix(core));
}

awaitable<Result<std::string>> install_content(Core& core, std::string category, std::string project_id)
{
    CO_TRY_ASSIGN(auto target, co_await resolve_content_target(core, std::move(category)));
    // A category without a folder cannot be installed into and is refused before any request is
    // made.
    if (!target.folder)
        co_return fail("리소스팩은 설치가 아니라 적용으로 넣어요");
    CO_TRY_ASSIGN(auto file, co_await find_project_file(core, target, std::move(project_id)));
    // The catalogue's file name is checked against the category's extension before it names the
    // destination.
    CO_TRY_ASSIGN(auto name, check_content_file_name(file.filename, target.extension));

    // Each install downloads under a short name of its own in the destination's folder: two installs of one
    // file never write the same partial file (the last verified one to be renamed into place wins, whole), a
    // file name as long as the system allows still downloads, and the unfinished file never has a content
    // ending. Leftovers of installs cut short by a crash go first, which may free the room this one needs.
    auto destination = *target.folder / name;
    auto temp = owned_temp_path(*target.folder, "download");
    auto sweep = [folder = *target.folder] { return remove_stale_temp_files(folder); };
    // The sweep of stale temporary files runs on the blocking pool and finishes before the
    // download starts.
    co_await run_blocking(core.blocking, std::move(sweep));
    // The catalogue's length, when given, sizes the download; content_file_cap bounds a record
    // that has none.
    install::DownloadSize size { file.size, content_file_cap };
    auto downloaded
        = co_await install::download_verified(core, file.url, temp, install::ChecksumKind::Sha512, file.sha512, size);
    // Placement runs whether or not the download succeeded, so the temporary file and its .part
    // companion are removed on every path; the rename is tried only after a good download, and a
    // download failure is reported ahead of any rename error.
    auto place = [downloaded = std::move(downloaded), temp, destination]() -> Status {
        std::error_code ec;
        if (downloaded)
            fs::rename(temp, destination, ec);
        std::error_code ignored;
        fs::remove(temp, ignored);
        fs::path part = temp;
        part += ".part";
        fs::remove(part, ignored);
        if (!downloaded)
            return downloaded.failure();
        if (ec)
            return fail(error_text(ec));
        return {};
    };
    auto placed = co_await run_blocking(core.blocking, std::move(place));
    if (!placed)
        co_return std::move(placed).failure().wrap("내려받지 못했어요");
    co_return std::move(name);
}

} // namespace tarnwick::content
