#pragma once

#include "core/core.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// Which servers exist and which one is selected: the checks of a new server's name and slug, and the
// commands that select, delete and show servers and change their icon text.
namespace tarnwick::server {

// The trimmed name: "서버 이름을 입력해 주세요" when nothing is left, "서버 이름은 40자 이내로 지어 주세요" above
// 40 characters (code points, not bytes).
Result<std::string> validate_server_name(std::string_view name);

// The slug trimmed and with ASCII letters lower-cased: 3 to 20 of a-z, 0-9 and '-', not beginning or ending
// with '-'; otherwise "주소 이름은 영문 소문자, 숫자, 하이픈(-)으로 3~20자여야 해요".
Result<std::string> validate_slug(std::string_view slug);

// True when the slug is already in its normalised form, so it can name a folder as it is.
bool is_normalised_slug(std::string_view slug);

Failure eula_required_error();

// The memory rule wherever the user sets memoryMb: at least 1024, at most the larger of the PC's memory
// and 2048.
Status check_memory(Core const& core, std::uint32_t memory_mb);

awaitable<Status> select_server(Core& core, std::int64_t id);
awaitable<Status> set_server_icon(Core& core, std::int64_t id, std::string icon);
// The relay record first, then the folder is moved to servers/_deleted/SLUG-SECONDS, then the core's lists.
awaitable<Status> delete_server(Core& core, std::int64_t id);
awaitable<Status> open_server_folder(Core& core);

} // namespace tarnwick::server
