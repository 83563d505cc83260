/*
 * Command bodies for content. They cover catalogue search, installing a catalogue project or a
 * local file into a category, listing and removing a category's files, and the resource pack. Each
 * body reads its arguments first and returns early when Args has refused one. Searches and lists
 * become json arrays, the two installs answer with the file name the operation returns, and the
 * rest answer null or their failure.
 */
#include "commands/bodies.hpp"
#include "content/catalogue.hpp"
#include "content/files.hpp"
#include "content/resource_pack.hpp"

namespace tarnwick {

namespace commands {

    awaitable<Result<json>> search_content_command(CommandContext& c)
    {
        auto category = c.args.text("category");
        auto query = c.args.text("query");
        if (!c.args.ok())
            co_return json();
        // The hits keep the catalogue's order, each becoming one element through content::to_json;
        // no hits gives [].
        CO_TRY_ASSIGN(auto hits, co_await content::search_content(*c.core, std::move(*category), std::move(*query)));
        json out = json::array();
        for (auto const& hit : hits)
            out.push_back(content::to_json(hit));
        co_return out;
    }

    awaitable<Result<json>> install_content_command(CommandContext& c)
    {
        auto category = c.args.text("category");
        auto project_id = c.args.text("projectId");
        if (!c.args.ok())
            co_return json();
        CO_TRY_ASSIGN(
            auto name, co_await content::install_content(*c.core, std::move(*category), std::move(*project_id)));
        // The reply is the bare name string returned by install_content, not an object.
        co_return json(std::move(name));
    }

    awaitable<Result<json>> add_content_file_command(CommandContext& c)
    {
        auto category = c.args.text("category");
        auto path = c.args.text("path");
        if (!c.args.ok())
            co_return json();
        // `path` is passed through unchanged; add_content_file decides what the path may be.
        CO_TRY_ASSIGN(auto name, co_await content::add_content_file(*c.core, std::move(*category), std::move(*path)));
        co_return json(std::move(name));
    }

    awaitable<Result<json>> list_content_command(CommandContext& c)
    {
        auto category = c.args.text("category");
        if (!c.args.ok())
            co_return json();
        // list_content returns the items directly, not a Result, so once the arguments decode this
        // command cannot fail.
        auto items = co_await content::list_content(*c.core, std::move(*category));
        json out = json::array();
        for (auto const& item : items)
            out.push_back({ { "fileName", item.file_name }, { "size", item.size } });
        co_return out;
    }

    awaitable<Result<json>> remove_content_command(CommandContext& c)
    {
        auto category = c.args.text("category");
        auto file_name = c.args.text("fileName");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await content::remove_content(*c.core, std::move(*category), std::move(*file_name)));
    }

    awaitable<Result<json>> apply_resource_pack_command(CommandContext& c)
    {
        auto project_id = c.args.text("projectId");
        auto title = c.args.text("title");
        if (!c.args.ok())
            co_return json();
        // projectId and title are both required even though only the operation uses them.
        co_return null_result(
            co_await content::apply_resource_pack(*c.core, std::move(*project_id), std::move(*title)));
    }

    awaitable<Result<json>> set_resource_pack_url_command(CommandContext& c)
    {
        auto url = c.args.text("url");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await content::set_resource_pack_url(*c.core, std::move(*url)));
    }

    awaitable<Result<json>> clear_resource_pack_command(CommandContext& c)
    {
        // No arguments are read, so Args stays ok.
        co_return null_result(co_await content::clear_resource_pack(*c.core));
    }

} // namespace commands

} // namespace tarnwick
