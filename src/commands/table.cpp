/*
 * Holds the single lookup table that maps each command name the page sends to its diagnostics
 * setting and its coroutine body, with the bodies grouped under the command file they come from.
 * Five entries are Quiet: the snapshot and log reads, opening the data folder, stopping the server
 * and logging out; every other entry is Print.
 */
#include "commands/bodies.hpp"

namespace tarnwick {

// Every command the page can call: its name, whether a failure is printed, and its body. A name that is not
// here is answered with the not-found text.
CommandTable const& command_table()
{
    using namespace commands;
    // A function-local static: it is built on the first call, and C++ guarantees that
    // initialisation happens exactly once even if several threads call at once. Adding a command
    // means a row here with the exact name the page sends and a body of the same
    // awaitable<Result<json>>(CommandContext&) shape the others share; 47 rows are listed, and a
    // name must match character for character to be found.
    static CommandTable const table {
        // core.cpp
        { "get_snapshot", Diagnostics::Quiet, get_snapshot },
        { "get_logs", Diagnostics::Quiet, get_logs_command },
        { "open_data_folder", Diagnostics::Quiet, open_data_folder },
        // registry.cpp
        { "select_server", Diagnostics::Print, select_server_command },
        { "set_server_icon", Diagnostics::Print, set_server_icon_command },
        { "delete_server", Diagnostics::Print, delete_server_command },
        { "open_server_folder", Diagnostics::Print, open_server_folder_command },
        // install.cpp
        { "list_versions", Diagnostics::Print, list_versions_command },
        { "install_server", Diagnostics::Print, install_server_command },
        { "create_server", Diagnostics::Print, create_server_command },
        // server.cpp
        { "start_server", Diagnostics::Print, start_server_command },
        { "stop_server", Diagnostics::Quiet, stop_server_command },
        { "send_command", Diagnostics::Print, send_command_command },
        { "gamerules", Diagnostics::Print, gamerules_command },
        { "set_gamerule", Diagnostics::Print, set_gamerule_command },
        // account.cpp
        { "signup", Diagnostics::Print, signup },
        { "login", Diagnostics::Print, login },
        { "logout", Diagnostics::Quiet, logout },
        { "refresh_account", Diagnostics::Print, refresh_account },
        { "change_password", Diagnostics::Print, change_password },
        { "admin_users", Diagnostics::Print, admin_users },
        { "admin_set_status", Diagnostics::Print, admin_set_status },
        { "admin_set_password", Diagnostics::Print, admin_set_password },
        // content.cpp
        { "search_content", Diagnostics::Print, search_content_command },
        { "install_content", Diagnostics::Print, install_content_command },
        { "add_content_file", Diagnostics::Print, add_content_file_command },
        { "list_content", Diagnostics::Print, list_content_command },
        { "remove_content", Diagnostics::Print, remove_content_command },
        { "apply_resource_pack", Diagnostics::Print, apply_resource_pack_command },
        { "set_resource_pack_url", Diagnostics::Print, set_resource_pack_url_command },
        { "clear_resource_pack", Diagnostics::Print, clear_resource_pack_command },
        // settings.cpp
        { "get_settings", Diagnostics::Print, get_settings_command },
        { "save_settings", Diagnostics::Print, save_settings_command },
        { "set_auto_backup", Diagnostics::Print, set_auto_backup_command },
        { "get_properties", Diagnostics::Print, get_properties_command },
        { "set_properties", Diagnostics::Print, set_properties_command },
        { "player_lists", Diagnostics::Print, player_lists_command },
        { "set_server_image", Diagnostics::Print, set_server_image_command },
        { "clear_server_image", Diagnostics::Print, clear_server_image_command },
        // update.cpp
        { "check_update", Diagnostics::Print, check_update },
        { "install_update", Diagnostics::Print, install_update },
        // world.cpp
        { "world_info", Diagnostics::Print, world_info_command },
        { "world_backup", Diagnostics::Print, world_backup_command },
        { "world_restore", Diagnostics::Print, world_restore_command },
        { "world_delete_backup", Diagnostics::Print, world_delete_backup_command },
        { "world_reset", Diagnostics::Print, world_reset_command },
        { "world_import", Diagnostics::Print, world_import_command },
    };
    // The static lives until the program ends, so the returned reference stays valid and callers
    // may keep it rather than call again.
    return table;
}

} // namespace tarnwick
