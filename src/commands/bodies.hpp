#pragma once

#include "commands/commands.hpp"

// The command bodies, one file per area (commands/AREA.cpp); the table in table.cpp names them.
namespace tarnwick::commands {

// core.cpp: the snapshot, the log and the data folder.
awaitable<Result<json>> get_snapshot(CommandContext&);
awaitable<Result<json>> get_logs_command(CommandContext&);
awaitable<Result<json>> open_data_folder(CommandContext&);

// registry.cpp: which servers exist and which one is selected.
awaitable<Result<json>> select_server_command(CommandContext&);
awaitable<Result<json>> set_server_icon_command(CommandContext&);
awaitable<Result<json>> delete_server_command(CommandContext&);
awaitable<Result<json>> open_server_folder_command(CommandContext&);

// install.cpp: version lists, installing and creating servers.
awaitable<Result<json>> list_versions_command(CommandContext&);
awaitable<Result<json>> install_server_command(CommandContext&);
awaitable<Result<json>> create_server_command(CommandContext&);

// server.cpp: the running server.
awaitable<Result<json>> start_server_command(CommandContext&);
awaitable<Result<json>> stop_server_command(CommandContext&);
awaitable<Result<json>> send_command_command(CommandContext&);
awaitable<Result<json>> gamerules_command(CommandContext&);
awaitable<Result<json>> set_gamerule_command(CommandContext&);

// account.cpp: the relay account and its administration.
awaitable<Result<json>> signup(CommandContext&);
awaitable<Result<json>> login(CommandContext&);
awaitable<Result<json>> logout(CommandContext&);
awaitable<Result<json>> refresh_account(CommandContext&);
awaitable<Result<json>> change_password(CommandContext&);
awaitable<Result<json>> admin_users(CommandContext&);
awaitable<Result<json>> admin_set_status(CommandContext&);
awaitable<Result<json>> admin_set_password(CommandContext&);

// content.cpp: the catalogue, content files and the resource pack.
awaitable<Result<json>> search_content_command(CommandContext&);
awaitable<Result<json>> install_content_command(CommandContext&);
awaitable<Result<json>> add_content_file_command(CommandContext&);
awaitable<Result<json>> list_content_command(CommandContext&);
awaitable<Result<json>> remove_content_command(CommandContext&);
awaitable<Result<json>> apply_resource_pack_command(CommandContext&);
awaitable<Result<json>> set_resource_pack_url_command(CommandContext&);
awaitable<Result<json>> clear_resource_pack_command(CommandContext&);

// settings.cpp: a server's settings, properties, players and picture.
awaitable<Result<json>> get_settings_command(CommandContext&);
awaitable<Result<json>> save_settings_command(CommandContext&);
awaitable<Result<json>> set_auto_backup_command(CommandContext&);
awaitable<Result<json>> get_properties_command(CommandContext&);
awaitable<Result<json>> set_properties_command(CommandContext&);
awaitable<Result<json>> player_lists_command(CommandContext&);
awaitable<Result<json>> set_server_image_command(CommandContext&);
awaitable<Result<json>> clear_server_image_command(CommandContext&);

// update.cpp: self-update.
awaitable<Result<json>> check_update(CommandContext&);
awaitable<Result<json>> install_update(CommandContext&);

// world.cpp: world information, backups, restore, reset and import.
awaitable<Result<json>> world_info_command(CommandContext&);
awaitable<Result<json>> world_backup_command(CommandContext&);
awaitable<Result<json>> world_restore_command(CommandContext&);
awaitable<Result<json>> world_delete_backup_command(CommandContext&);
awaitable<Result<json>> world_reset_command(CommandContext&);
awaitable<Result<json>> world_import_command(CommandContext&);

} // namespace tarnwick::commands
