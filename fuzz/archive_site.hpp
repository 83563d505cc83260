#pragma once

// The place where the archive harnesses unpack, and the checks that nothing left it. A run folder holds the
// destination and, beside it, a folder with one file that no extraction may reach: after an extraction the
// run folder holds nothing else, that file is unchanged and has no second name, and every link below the
// destination, followed as the file system follows it, stays inside.

#include "fuzz_support.hpp"

#include <deque>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::fuzz {

class ArchiveSite {
public:
    static constexpr std::string_view sentinel_text = "nothing unpacked may reach this file\n";

    // `inputs`: the harness's own files in the scratch folder, beside the run folder.
    explicit ArchiveSite(std::vector<std::string> inputs)
        : m_inputs(std::move(inputs))
        , m_run(scratch_folder() / "run")
        , m_dest(m_run / "dest")
        , m_outside(m_run / "outside")
    {
    }

    fs::path const& destination() const { return m_dest; }

    // Empties the run folder and puts the outside file back.
    void prepare() const
    {
        std::error_code ec;
        fs::remove_all(m_run, ec);
        fs::create_directories(m_outside, ec);
        FUZZ_CHECK(!ec, ec.message());
        write_input(m_outside / "sentinel", sentinel_text);
    }

    // `links_allowed`: whether the extraction may make links at all.
    void check(bool links_allowed, std::string const& what) const
    {
        std::error_code ec;
        for (auto const& entry : fs::directory_iterator(scratch_folder(), ec)) {
            auto name = entry.path().filename().string();
            FUZZ_CHECK(name == "run" || std::find(m_inputs.begin(), m_inputs.end(), name) != m_inputs.end(),
                what + ": " + entry.path().string() + " was written");
        }
        for (auto const& entry : fs::directory_iterator(m_run, ec)) {
            auto name = entry.path().filename();
            FUZZ_CHECK(name == "dest" || name == "outside", what + ": " + entry.path().string() + " was written");
        }
        auto outside = tree_of(m_outside);
        FUZZ_CHECK(outside.size() == 1, what + ": something was written beside the destination");
        struct stat st { };
        FUZZ_CHECK(::lstat((m_outside / "sentinel").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1,
            what + ": the outside file was replaced or linked");
        auto text = read_file(m_outside / "sentinel");
        FUZZ_CHECK(text.ok() && *text == sentinel_text, what + ": the outside file was changed");

        if (!fs::exists(fs::symlink_status(m_dest, ec)))
            return;
        for (auto const& path : tree_of(m_dest)) {
            FUZZ_CHECK(lies_within(path, m_dest), what + ": " + path.string());
            if (!fs::is_symlink(fs::symlink_status(path, ec)))
                continue;
            FUZZ_CHECK(links_allowed, what + ": a link was made at " + path.string());
            FUZZ_CHECK(link_stays_inside(path), what + ": the link " + path.string() + " leads outside");
        }
    }

private:
    // Follows the link as the file system would, component by component through the links it meets (a
    // component that does not exist is taken as a plain folder, so ".." after it counts too). Outside as soon
    // as the walk would rise above the destination or meets an absolute target.
    bool link_stays_inside(fs::path const& link) const
    {
        std::vector<std::string> at;
        for (auto const& part : link.parent_path().lexically_relative(m_dest)) {
            if (part != ".")
                at.push_back(part.string());
        }
        std::deque<std::string> todo;
        auto push_target = [&todo](fs::path const& source) -> bool {
            std::error_code ec;
            auto target = fs::read_symlink(source, ec);
            if (ec || target.is_absolute())
                return false;
            std::vector<std::string> parts;
            for (auto const& part : target)
                parts.push_back(part.string());
            todo.insert(todo.begin(), parts.begin(), parts.end());
            return true;
        };
        if (!push_target(link))
            return false;
        for (int hops = 0; !todo.empty();) {
            auto part = std::move(todo.front());
            todo.pop_front();
            if (part.empty() || part == ".")
                continue;
            if (part == "..") {
                if (at.empty())
                    return false;
                at.pop_back();
                continue;
            }
            at.push_back(part);
            auto path = m_dest;
            for (auto const& p : at)
                path /= p;
            std::error_code ec;
            if (!fs::is_symlink(fs::symlink_status(path, ec)))
                continue;
            // The system gives up on a loop (ELOOP) before it ever leaves.
            if (++hops > 40)
                return true;
            at.pop_back();
            if (!push_target(path))
                return false;
        }
        return true;
    }

    std::vector<std::string> m_inputs;
    fs::path m_run;
    fs::path m_dest;
    fs::path m_outside;
};

} // namespace tarnwick::fuzz
