#include "fakes/http_fake.hpp"
#include "server/icon.hpp"
#include "support/archive_builder.hpp"
#include "support/os_faults.hpp"
#include "support/support.hpp"
#include "support/testhost_process.hpp"
#include "update/installation.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/update.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/https_redirect.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::update;

namespace {

void run_tool(std::string const& command)
{
    ASSERT_EQ(std::system((command + " </dev/null >/dev/null").c_str()), 0) << command;
}

// A throwaway key pair made with the minisign tool, as the maintainer makes the release key.
struct KeyPair {
    fs::path secret;
    std::string pubkey; // Base64 of the .pub file, as the program is configured
};

KeyPair make_keys(fs::path const& dir, std::string const& name)
{
    KeyPair k { dir / (name + ".key"), {} };
    run_tool(std::string(TARNWICK_MINISIGN_PATH) + " -G -W -p " + (dir / (name + ".pub")).string() + " -s "
        + k.secret.string());
    k.pubkey = server::base64_encode(read_file(dir / (name + ".pub")).value());
    return k;
}

enum class SigForm { Prehashed, Legacy };

// The .minisig text for the file.
std::string sign(KeyPair const& key, fs::path const& file, SigForm form = SigForm::Prehashed,
    std::string const& comment = "timestamp:1 file:package")
{
    auto sig = file;
    sig += ".minisig";
    run_tool(std::string(TARNWICK_MINISIGN_PATH) + " -S " + (form == SigForm::Legacy ? "-l " : "") + "-s "
        + key.secret.string() + " -m " + file.string() + " -x " + sig.string() + " -t '" + comment + "'");
    return read_file(sig).value();
}

// Marks an installed tree as the release steps do: the marker with the list of every entry.
void mark_tree(fs::path const& tree)
{
    run_tool("bash -c '. " TARNWICK_RELEASE_LIB_PATH " && write_marker \"" + tree.string() + "\"'");
}

// The release package of `version`, made as the release steps make it (a marked tree under "tarnwick").
std::string new_tree_package(std::string const& version = "9.0.0")
{
    Sandbox box;
    box.write("tarnwick/bin/tarnwick", "#!/bin/sh\necho " + version + "\n");
    fs::permissions(box / "tarnwick/bin/tarnwick",
        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    box.write("tarnwick/share/doc/version", version);
    mark_tree(box / "tarnwick");
    run_tool("tar -C " + box.path().string() + " -czf " + (box / "p.tar.gz").string() + " tarnwick");
    return read_file(box / "p.tar.gz").value();
}

// An installed 0.2.0 tree that replaces itself, at `root` (opt/tarnwick in the sandbox by default).
fs::path install_old_tree(Sandbox const& box, std::string const& root = "opt/tarnwick")
{
    box.write(root + "/bin/tarnwick", "#!/bin/sh\necho 0.2.0\n");
    box.write(root + "/share/doc/version", "0.2.0");
    box.write(root + "/share/doc/only-in-0.2.0", "");
    mark_tree(box / root);
    return box / root;
}

// A release unpacked straight into ~/.local (tar --strip-components=1, as a system prefix invites), beside other
// programs' files and Tarnwick's own data folder with a world. Answers the installed executable.
fs::path unpack_into_local(Sandbox const& box)
{
    box.write("home/.local/bin/pip", "#!/usr/bin/python3\n");
    box.write("home/.local/lib/python3.11/site-packages/six.py", "# six\n");
    box.write("home/.local/share/applications/other.desktop", "[Desktop Entry]\n");
    box.write("home/.local/share/Tarnwick/servers/alpha/world/level.dat", "level");
    box.write("home/package.tar.gz", new_tree_package("0.2.0"));
    run_tool("tar -xzf " + (box / "home/package.tar.gz").string() + " --strip-components=1 -C "
        + (box / "home/.local").string());
    fs::remove(box / "home/package.tar.gz");
    return box / "home/.local/bin/tarnwick";
}

// The signed release's trusted comment, as the release steps write it.
std::string release_comment(std::string const& version, std::string_view target = update_target())
{
    return "tarnwick " + version + " " + std::string(target);
}

// Every entry below `folder` with its kind, mode and bytes (or link target): equal maps, equal trees.
std::map<std::string, std::string> tree_state(fs::path const& folder)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        auto status = it->symlink_status();
        auto mode = std::to_string(static_cast<unsigned>(status.permissions()));
        auto key = it->path().lexically_relative(folder).generic_string();
        if (fs::is_symlink(status))
            out[key] = "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            out[key] = "folder " + mode;
        else
            out[key] = "file " + mode + " " + read_file(it->path()).value();
    }
    return out;
}

json manifest(std::string const& version, std::string const& url, std::string const& minisig,
    std::string target = std::string(update_target()))
{
    json platform = json::object();
    platform["url"] = url;
    platform["signature"] = server::base64_encode(minisig);
    json m = json::object();
    m["version"] = version;
    m["notes"] = "notes";
    m["pub_date"] = "2026-12-01T00:00:00Z";
    m["platforms"] = json::object();
    m["platforms"][target] = platform;
    return m;
}

} // namespace

// --- the release manifest ------------------------------------------------------------------------------------

TEST(ReleaseManifest, OffersOnlyANewerReleaseForThisMachine)
{
    auto target = std::string(update_target());
    auto with = [&](std::string version, std::string key = {}) {
        return dump_compact(manifest(version, "https://x/p.tar.gz", "sig", key.empty() ? target : key));
    };
    struct Case {
        char const* what;
        std::string text;
        std::optional<std::string> offered; // "" for nothing offered
    };
    Case const cases[] = {
        { "newer", with("0.3.0"), "0.3.0" },
        { "newer pre-release", with("0.3.0-rc.1"), "0.3.0-rc.1" },
        { "equal", with("0.2.0"), "" },
        { "older", with("0.1.9"), "" },
        { "pre-release of the running version", with("0.2.0-beta.1"), "" },
        { "build metadata only", with("0.2.0+build.7"), "" },
        { "missing target", with("0.3.0", target == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64"), "" },
        { "bad JSON", "{\"version\": \"0.3.0\",", std::nullopt },
        { "bad version", with("0.3"), std::nullopt },
        { "version with a leading zero", with("0.03.0"), std::nullopt },
        { "no platforms", R"({"version":"0.3.0"})", std::nullopt },
        { "entry without a signature",
            R"({"version":"0.3.0","platforms":{")" + target + R"(":{"url":"https://x/p.tar.gz"}}})", std::nullopt },
        { "notes of the wrong type", R"({"version":"0.3.0","notes":5,"platforms":{}})", std::nullopt },
    };
    for (auto const& c : cases) {
        auto r = offered_release(c.text, "0.2.0", target);
        if (!c.offered) {
            EXPECT_FALSE(r.ok()) << c.what;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.failure().diagnostic();
        if (c.offered->empty()) {
            EXPECT_FALSE(r->has_value()) << c.what;
        } else {
            ASSERT_TRUE(r->has_value()) << c.what;
            EXPECT_EQ((*r)->version, *c.offered);
            EXPECT_EQ((*r)->url, "https://x/p.tar.gz");
            EXPECT_EQ((*r)->signature, server::base64_encode("sig"));
        }
    }
}

TEST(ReleaseManifest, OrdersVersionsAsSemanticVersions)
{
    // Each is below the next.
    char const* chain[] = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "1.10.0", "2.0.0" };
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        auto a = parse_semver(chain[i]), b = parse_semver(chain[i + 1]);
        ASSERT_TRUE(a && b) << chain[i];
        EXPECT_LT(compare(*a, *b), 0) << chain[i] << " < " << chain[i + 1];
        EXPECT_GT(compare(*b, *a), 0) << chain[i + 1] << " > " << chain[i];
    }
    EXPECT_EQ(compare(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
    for (auto bad : { "", "1", "1.2", "1.2.3.4", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "1..3" })
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

// --- signatures ------------------------------------------------------------------------------------------------

TEST(PackageSignature, VerifiesBothFormsAndRefusesEveryTampering)
{
    Sandbox box;
    auto good = make_keys(box.path(), "good");
    auto other = make_keys(box.path(), "other");
    box.write("package.tar.gz", new_tree_package());
    auto file = box / "package.tar.gz";
    auto prehashed = sign(good, file);
    auto legacy = sign(good, file, SigForm::Legacy);
    auto by_other = sign(other, file);
    box.write("tampered.tar.gz", read_file(file).value() + "x");

    // The good key's id with the other key's bytes: only the signature itself can tell them apart.
    auto good_key = parse_public_key(good.pubkey).value();
    auto impostor = parse_public_key(other.pubkey).value();
    impostor.key_id = good_key.key_id;

    auto retitled = prehashed;
    auto at = retitled.find("\ntrusted comment: timestamp:1");
    ASSERT_NE(at, std::string::npos);
    retitled[at + std::string("\ntrusted comment: timestamp:").size()] = '2';
    // The untrusted comment is what its name says: changing it changes nothing.
    auto recommented = prehashed;
    recommented.replace(0, recommented.find('\n'), "untrusted comment: anything at all");

    struct Case {
        char const* what;
        PublicKey key;
        std::string minisig;
        fs::path file;
        bool valid;
    };
    Case const cases[] = {
        { "prehashed form (ED)", good_key, prehashed, file, true },
        { "legacy form (Ed)", good_key, legacy, file, true },
        { "tampered package", good_key, prehashed, box / "tampered.tar.gz", false },
        { "tampered package, legacy form", good_key, legacy, box / "tampered.tar.gz", false },
        { "signed with another key", good_key, by_other, file, false },
        { "key id matches, key does not", impostor, prehashed, file, false },
        { "tampered trusted comment", good_key, retitled, file, false },
        { "changed untrusted comment", good_key, recommented, file, true },
    };
    for (auto const& c : cases) {
        auto sig = parse_signature(c.minisig);
        ASSERT_TRUE(sig.ok()) << c.what;
        auto verified = verify_file(c.key, *sig, c.file);
        EXPECT_EQ(verified.ok(), c.valid) << c.what << (verified ? "" : ": " + verified.failure().diagnostic());
    }
    EXPECT_TRUE(parse_signature(prehashed)->prehashed);
    EXPECT_FALSE(parse_signature(legacy)->prehashed);

    // Malformed inputs are failures, never a crash or a pass.
    EXPECT_FALSE(parse_public_key("not base64!"));
    EXPECT_FALSE(parse_public_key(server::base64_encode("untrusted comment: x\nRWQ=\n")));
    EXPECT_FALSE(parse_signature(""));
    EXPECT_FALSE(parse_signature(prehashed.substr(0, prehashed.find("trusted comment:"))));
}

// --- the installed tree ----------------------------------------------------------------------------------------

TEST(InstalledTree, OnlyAMarkedTreeInABinFolderIsReplaceable)
{
    Sandbox box;
    auto root = install_old_tree(box);
    auto ok = replaceable_installation(root / "bin" / "tarnwick", box / "data");
    ASSERT_TRUE(ok.ok()) << ok.failure().diagnostic();
    EXPECT_EQ(ok->root, fs::canonical(root));

    // Laid out by a package manager: no marker.
    box.write("usr/bin/tarnwick", "");
    box.write("usr/share/applications/app.tarnwick.launcher.desktop", "");
    // Not in an installed tree at all (a build folder).
    box.write("build/app/tarnwick", "");
    for (auto exe : { box / "usr/bin/tarnwick", box / "build/app/tarnwick" }) {
        auto refused = replaceable_installation(exe, box / "data");
        ASSERT_FALSE(refused.ok()) << exe;
        EXPECT_EQ(refused.failure().display(), "이 설치본은 스스로 업데이트할 수 없어요");
    }
}

TEST(InstalledTree, SwapPutsTheNewTreeInPlaceAndAFailedSwapKeepsTheOld)
{
    Sandbox box;
    auto root = install_old_tree(box);
    box.write("opt/tarnwick.update/tree/bin/tarnwick", "new");

    for (auto swap : { &swap_in, &swap_by_renames }) {
        auto status = swap(box / "opt/tarnwick.update/tree", root, box / "data");
        ASSERT_TRUE(status.ok()) << status.failure().diagnostic();
        EXPECT_EQ(text_or_missing(root / "bin/tarnwick"), "new");
        EXPECT_FALSE(fs::exists(root / "share/doc/only-in-0.2.0"));
        EXPECT_FALSE(fs::exists(box / "opt/tarnwick.old"));
        EXPECT_FALSE(fs::exists(box / "opt/tarnwick.update/tree"));
        // Again, from the tree just installed.
        fs::remove_all(root);
        root = install_old_tree(box);
        box.write("opt/tarnwick.update/tree/bin/tarnwick", "new");
    }

    // The second rename fails (nothing staged): the old tree is put back whole.
    auto failed = swap_by_renames(box / "opt/nothing-staged", root, box / "data");
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(text_or_missing(root / "bin/tarnwick"), "#!/bin/sh\necho 0.2.0\n");
    EXPECT_TRUE(fs::exists(root / "share/doc/only-in-0.2.0"));
    EXPECT_FALSE(fs::exists(box / "opt/tarnwick.old"));
    EXPECT_FALSE(swap_in(box / "opt/nothing-staged", root, box / "data").ok());
    EXPECT_EQ(text_or_missing(root / "bin/tarnwick"), "#!/bin/sh\necho 0.2.0\n");
}

TEST(InstalledTree, IsReplacedOnlyWhileItHoldsNothingButItsPackage)
{
    struct Case {
        char const* what;
        std::function<fs::path(Sandbox const&)> lay_out; // answers the installed executable
        std::string data; // the data folder, in the sandbox
        bool replaceable;
    };
    auto own = [](Sandbox const& box) { return install_old_tree(box) / "bin/tarnwick"; };
    Case const cases[] = {
        { "the package's own tree", own, "data", true },
        { "one extra user file",
            [&](Sandbox const& box) {
                auto exe = own(box);
                box.write("opt/tarnwick/notes.txt", "mine");
                return exe;
            },
            "data", false },
        { "one extra empty folder",
            [&](Sandbox const& box) {
                auto exe = own(box);
                fs::create_directories(box / "opt/tarnwick/share/saves");
                return exe;
            },
            "data", false },
        { "unpacked into ~/.local beside other programs", unpack_into_local, "home/.local/share/Tarnwick", false },
        { "the data folder inside an otherwise clean tree", own, "opt/tarnwick/share/Tarnwick", false },
        { "a marker without a list (an older package)",
            [&](Sandbox const& box) {
                auto exe = own(box);
                box.write("opt/tarnwick/share/tarnwick/self-update",
                    "This tree was unpacked from a release package; Tarnwick replaces it with newer releases.\n");
                return exe;
            },
            "data", false },
    };
    for (auto const& c : cases) {
        Sandbox box;
        auto exe = c.lay_out(box);
        auto found = replaceable_installation(exe, box / c.data);
        EXPECT_EQ(found.ok(), c.replaceable) << c.what;
        if (!found) {
            EXPECT_EQ(found.failure().display(), "이 설치본은 스스로 업데이트할 수 없어요") << c.what;
        }
    }
}

namespace {

// A folder the updater made at `name` (ROOT.SUFFIX) for an update that was cut short, recorded in `data`: its
// mark, a download, a staged tree.
void updater_leftover(Sandbox const& box, std::string const& name, fs::path const& data)
{
    auto dot = name.find_last_of('.');
    ASSERT_NE(dot, std::string::npos) << name;
    auto made = make_own_folder(box / name.substr(0, dot), name.substr(dot), data);
    ASSERT_TRUE(made.ok()) << made.failure().diagnostic();
    ASSERT_EQ(*made, box / name);
    box.write(name + "/package.tar.gz", "half a download");
    box.write(name + "/tree/bin/tarnwick", "#!/bin/sh\necho 9.0.0\n");
}

// `state` without the entries at `names` and below them.
std::map<std::string, std::string> without(std::map<std::string, std::string> state, std::set<std::string> names)
{
    std::erase_if(state, [&](auto const& entry) {
        return std::any_of(names.begin(), names.end(),
            [&](auto const& name) { return entry.first == name || entry.first.starts_with(name + "/"); });
    });
    return state;
}

// A copy of `from` at `to`, as a user makes one (cp -a): the same bytes, marks and tokens included, in new
// folders and files of their own.
void copy_folder(fs::path const& from, fs::path const& to)
{
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The places the updater's record names.
std::set<std::string> recorded_places(fs::path const& data)
{
    std::set<std::string> out;
    auto text = read_file(data / own_folders_record);
    if (!text)
        return out;
    auto record = json::parse(*text);
    for (auto const& entry : record.at("folders"))
        out.insert(entry.at("path").get<std::string>());
    return out;
}

} // namespace

// Whatever holds ROOT.update is left as it is and the staging folder is made under the next free name; only
// folders that the updater itself left are removed, their names used again.
TEST(InstalledTree, TheStagingFolderIsMadeNewBesideWhatIsThereAndPrivate)
{
    struct Case {
        char const* what;
        std::function<void(Sandbox const&, fs::path const&)> lay_out; // in the sandbox, with the data folder
        std::string made; // the staging folder's name; empty when none can be made
        std::set<std::string> removed; // the updater's leftovers
    };
    auto link = [](std::string target) {
        return [target](Sandbox const& box, fs::path const&) {
            fs::create_directory_symlink(box / target, box / "tarnwick.update");
        };
    };
    Case const cases[] = {
        { "nothing there", [](Sandbox const&, fs::path const&) {}, "tarnwick.update", {} },
        { "a folder of the user's, open to all",
            [](Sandbox const& box, fs::path const&) {
                box.write("tarnwick.update/package.tar.gz", "mine");
                fs::permissions(box / "tarnwick.update", fs::perms::all);
            },
            "tarnwick.update-2", {} },
        { "an empty folder of the user's",
            [](Sandbox const& box, fs::path const&) { fs::create_directory(box / "tarnwick.update"); },
            "tarnwick.update-2", {} },
        { "a file of the user's", [](Sandbox const& box, fs::path const&) { box.write("tarnwick.update", "mine"); },
            "tarnwick.update-2", {} },
        { "a link to a folder elsewhere", link("elsewhere"), "tarnwick.update-2", {} },
        { "a link to nowhere", link("missing"), "tarnwick.update-2", {} },
        { "a link to a folder that holds the mark",
            [&](Sandbox const& box, fs::path const& data) {
                updater_leftover(box, "marked-elsewhere.update", data);
                link("marked-elsewhere.update")(box, data);
            },
            "tarnwick.update-2", {} },
        { "the updater's own leftover",
            [](Sandbox const& box, fs::path const& data) { updater_leftover(box, "tarnwick.update", data); },
            "tarnwick.update", { "tarnwick.update" } },
        { "the user's folders and the updater's leftovers among them, an old tree's included",
            [](Sandbox const& box, fs::path const& data) {
                box.write("tarnwick.update/notes.txt", "mine");
                updater_leftover(box, "tarnwick.update-2", data);
                box.write("tarnwick.update-3/notes.txt", "mine");
                updater_leftover(box, "tarnwick.update-20", data);
                box.write("tarnwick.old/notes.txt", "mine");
                updater_leftover(box, "tarnwick.old-2", data);
            },
            "tarnwick.update-2", { "tarnwick.update-2", "tarnwick.update-20", "tarnwick.old-2" } },
        { "a user's copy of a leftover under another of the names, its mark and token copied too",
            [](Sandbox const& box, fs::path const& data) {
                updater_leftover(box, "tarnwick.update-2", data);
                copy_folder(box / "tarnwick.update-2", box / "tarnwick.old");
            },
            "tarnwick.update", { "tarnwick.update-2" } },
        { "a copy put in place of a leftover the record names",
            [](Sandbox const& box, fs::path const& data) {
                updater_leftover(box, "tarnwick.update", data);
                copy_folder(box / "tarnwick.update", box / "kept");
                fs::remove_all(box / "tarnwick.update");
                fs::rename(box / "kept", box / "tarnwick.update");
            },
            "tarnwick.update-2", {} },
        { "a leftover the record names whose mark now holds another token",
            [](Sandbox const& box, fs::path const& data) {
                updater_leftover(box, "tarnwick.old", data);
                auto mark = box / "tarnwick.old" / own_folder_mark;
                auto text = read_file(mark).value();
                auto at = text.find("token: ") + 7;
                text.replace(at, 32, std::string(32, text[at] == '0' ? '1' : '0'));
                std::ofstream(mark, std::ios::trunc) << text;
            },
            "tarnwick.update", {} },
        { "a mark that no record names (an older release's leftover, kept)",
            [](Sandbox const& box, fs::path const&) {
                box.write("tarnwick.old/.tarnwick-updater", "Made by Tarnwick's updater for one update.\n");
                box.write("tarnwick.old/tree/saves/level.dat", "kept");
                box.write("tarnwick.update-2/.tarnwick-updater", "");
            },
            "tarnwick.update", {} },
        { "every name taken by the user's folders",
            [](Sandbox const& box, fs::path const&) {
                for (auto const& name : own_folder_names(box / "tarnwick", ".update"))
                    box.write(name.filename().string() + "/notes.txt", "mine");
            },
            "", {} },
    };
    for (auto const& c : cases) {
        Sandbox box;
        Sandbox data;
        box.write("elsewhere/keep", "keep");
        c.lay_out(box, data.path());
        auto before = without(tree_state(box.path()), c.removed);
        auto staging = make_staging(Installation { box / "tarnwick", box / "tarnwick/bin/tarnwick" }, data.path());
        ASSERT_EQ(staging.ok(), !c.made.empty()) << c.what;
        auto after = tree_state(box.path());
        if (staging) {
            EXPECT_EQ(*staging, box / c.made) << c.what;
            struct stat st { };
            ASSERT_EQ(::lstat(staging->c_str(), &st), 0) << c.what;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
            EXPECT_EQ(st.st_uid, ::geteuid()) << c.what;
            EXPECT_EQ(without(tree_state(*staging), {}).size(), 1u) << c.what;
            EXPECT_TRUE(made_by_updater(*staging, data.path())) << c.what;
            after = without(after, { c.made });
        }
        // Everything else byte for byte, and nothing written or removed through a link.
        EXPECT_EQ(after, before) << c.what;
        // The record names what the updater made and has not removed, and nothing it removed.
        for (auto const& removed : c.removed) {
            if (removed != c.made)
                EXPECT_FALSE(recorded_places(data.path()).contains((box / removed).string())) << c.what;
        }
        if (staging)
            EXPECT_TRUE(recorded_places(data.path()).contains(staging->string())) << c.what;
    }

    // A umask that takes the owner's bits away still leaves a folder the owner can use, and no one else.
    Sandbox box;
    auto saved = ::umask(0777);
    auto made = make_staging(Installation { box / "tarnwick", box / "tarnwick/bin/tarnwick" }, box / "data");
    ::umask(saved);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(fs::status(*made).permissions(), fs::perms::owner_all);
}

// Two installations share one data folder and its record: each update removes its own leftovers only, and the
// other's stay recorded until that one's update removes them. A place the record names, reached later through a
// link to a user's copy of it, is not the updater's folder and stays.
TEST(InstalledTree, TheRecordDecidesForTwoInstallationsAndThroughALink)
{
    Sandbox box;
    Sandbox data;
    updater_leftover(box, "first.update-2", data.path());
    updater_leftover(box, "second.update-2", data.path());
    auto first = make_staging(Installation { box / "first", box / "first/bin/tarnwick" }, data.path());
    ASSERT_TRUE(first.ok()) << first.failure().diagnostic();
    EXPECT_FALSE(fs::exists(box / "first.update-2"));
    EXPECT_TRUE(made_by_updater(box / "second.update-2", data.path()));
    auto second = make_staging(Installation { box / "second", box / "second/bin/tarnwick" }, data.path());
    ASSERT_TRUE(second.ok()) << second.failure().diagnostic();
    EXPECT_FALSE(fs::exists(box / "second.update-2"));
    EXPECT_EQ(recorded_places(data.path()), (std::set { first->string(), second->string() }));
    remove_own_folder(*first, data.path());
    EXPECT_FALSE(fs::exists(*first));
    EXPECT_EQ(recorded_places(data.path()), std::set { second->string() });

    // The installation's folder `at/` is moved away and `at` becomes a link to a copy of what it held.
    fs::create_directory(box / "at");
    updater_leftover(box, "at/third.update", data.path());
    fs::rename(box / "at", box / "moved");
    copy_folder(box / "moved", box / "copy");
    fs::create_directory_symlink(box / "copy", box / "at");
    auto before = tree_state(box / "copy");
    auto third = make_staging(Installation { box / "at/third", box / "at/third/bin/tarnwick" }, data.path());
    ASSERT_TRUE(third.ok()) << third.failure().diagnostic();
    EXPECT_EQ(*third, box / "at/third.update-2");
    EXPECT_EQ(without(tree_state(box / "copy"), { "third.update-2" }), before);
    EXPECT_TRUE(fs::exists(box / "moved/third.update"));
}

// --- progress and the attempt record ---------------------------------------------------------------------------

TEST(UpdateProgress, ReportsEveryTwoPercentAndOnceAtTheEnd)
{
    struct Case {
        char const* what;
        std::vector<std::uint64_t> chunks;
        std::optional<std::uint64_t> total;
        std::vector<std::uint32_t> reports;
    };
    std::vector<std::uint32_t> even;
    for (std::uint32_t p = 2; p <= 100; p += 2)
        even.push_back(p);
    Case const cases[] = {
        { "10,000,000 bytes in 100,000-byte chunks", std::vector<std::uint64_t>(100, 100'000), 10'000'000, even },
        { "no length", std::vector<std::uint64_t>(100, 100'000), std::nullopt, {} },
        { "a length of 0", { 10, 10 }, 0, {} },
        { "one chunk", { 500 }, 500, { 100 } },
        { "odd steps", { 15, 1, 1, 1, 82, 50 }, 100, { 15, 17, 100 } },
        { "more than announced", { 99, 5, 5 }, 100, { 99, 100 } },
        { "near the end", { 97, 2, 1 }, 100, { 97, 99, 100 } },
    };
    for (auto const& c : cases) {
        ProgressCounter counter;
        std::vector<std::uint32_t> reports;
        for (auto chunk : c.chunks) {
            if (auto p = counter.add(chunk, c.total))
                reports.push_back(*p);
        }
        EXPECT_EQ(reports, c.reports) << c.what;
    }
}

TEST(UpdateAttempt, IsWrittenCompactAndReadStrictly)
{
    Sandbox box;
    ASSERT_TRUE(write_attempt(box.path(), { "1.2.3", 42 }).ok());
    EXPECT_EQ(text_or_missing(box / "update-attempt.json"), R"({"version":"1.2.3","at":42})");
    ASSERT_TRUE(read_attempt(box.path()).has_value());

    struct Case {
        char const* text;
        bool record;
    };
    Case const cases[] = {
        { " \n{\"version\":\"1.2.3\",\"at\":42}\n ", true },
        { R"({"at":42,"version":"1.2.3","other":true})", true },
        { "", false },
        { "{\"version\":\"1.2.3\",\"at\":42", false },
        { R"(["1.2.3",42])", false },
        { R"({"version":"1.2.3"})", false },
        { R"({"version":"1.2.3","at":-1})", false },
        { R"({"version":"1.2.3","at":4.5})", false },
        { R"({"version":"1.2.3","at":"42"})", false },
        { R"({"version":123,"at":42})", false },
        { R"({"version":"1.2.3","at":42,"at":43})", false },
    };
    for (auto const& c : cases) {
        box.write("update-attempt.json", c.text);
        EXPECT_EQ(read_attempt(box.path()).has_value(), c.record) << c.text;
    }
    fs::remove(box / "update-attempt.json");
    EXPECT_FALSE(read_attempt(box.path()).has_value());
}

TEST(UpdateAttempt, HoldsBackTheSameVersionForFifteenMinutes)
{
    std::uint64_t const now = 1'000'000;
    struct Case {
        char const* what;
        std::optional<Attempt> record;
        std::optional<std::uint64_t> now;
        bool held;
    };
    Case const cases[] = {
        { "no record", std::nullopt, now, false },
        { "same version just now", Attempt { "9.0.0", now }, now, true },
        { "same version 899 s ago", Attempt { "9.0.0", now - 899 }, now, true },
        { "same version 900 s ago", Attempt { "9.0.0", now - 900 }, now, false },
        { "same version in the future", Attempt { "9.0.0", now + 5000 }, now, true },
        { "another version just now", Attempt { "8.0.0", now }, now, false },
        { "clock before 1970", Attempt { "9.0.0", 0 }, std::nullopt, true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(recently_attempted(c.record, "9.0.0", c.now), c.held) << c.what;
}

// --- the commands on a running core ----------------------------------------------------------------------------

namespace {

struct Percents {
    std::vector<std::optional<float>> values; // of every state event, in order
    bool installing_ever { false };
    std::vector<bool> installing;
};

Percents state_updates(RecordingShell const& shell)
{
    Percents out;
    for (auto const& payload : shell.events_named("state")) {
        auto s = json::parse(payload);
        auto const& u = s["update"];
        out.values.push_back(u["percent"].is_null() ? std::nullopt : std::optional<float>(u["percent"].get<float>()));
        out.installing.push_back(u["installing"].get<bool>());
        out.installing_ever = out.installing_ever || u["installing"].get<bool>();
    }
    return out;
}

// A release site (manifest and package) on loopback, an installed 0.2.0 tree and a core configured for both.
class UpdateCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        keys = make_keys(box.path(), "release");
        root = install_old_tree(box);
        publish("9.0.0", new_tree_package());
    }

    // Serves the package and a manifest offering it as `version`, signed with `signer` (the release key by
    // default) as the release `comment` names (by default that version for this machine).
    void publish(std::string const& version, std::string const& package, KeyPair const* signer = nullptr,
        HttpFake::Response response = {}, std::optional<std::string> comment = std::nullopt)
    {
        box.write("published.tar.gz", package);
        auto minisig = sign(signer ? *signer : keys, box / "published.tar.gz", SigForm::Prehashed,
            comment ? *comment : release_comment(version));
        site.on("GET", "/latest.json", HttpFake::Response::json(manifest(version, site.base() + "/p.tar.gz", minisig)));
        response.body = package;
        response.content_type = "application/gzip";
        site.on("GET", "/p.tar.gz", response);
    }

    Endpoints endpoints()
    {
        Endpoints e;
        e.updates = { manifest_url ? *manifest_url : site.base() + "/latest.json" };
        e.update_pubkey = keys.pubkey;
        return e;
    }

    // The core with its update loop's first pass held back (an attempt at 9.0.0 was just made), so each test's
    // own commands are the only installs. It runs from `executable` (the fixture's tree by default).
    TestApp& start(std::optional<fs::path> data = std::nullopt, std::optional<fs::path> executable = std::nullopt,
        HttpClientOptions http = {})
    {
        auto data_dir = data ? *data : box / "data";
        fs::create_directories(data_dir);
        EXPECT_TRUE(write_attempt(data_dir, { "9.0.0", seconds_since_epoch().value() }).ok());
        app = std::make_unique<TestApp>(data_dir, std::string(), endpoints(), Timings {}, std::move(http));
        app->shell().set_installed_executable(executable ? *executable : root / "bin/tarnwick");
        // The loop's first check has been answered and stored.
        EXPECT_TRUE(wait_for([&] { return !app->shell().events_named("state").empty(); }));
        return *app;
    }

    // The update loop's state: the install attempt's number, the stored percentage.
    std::uint64_t install_attempts()
    {
        return run_sync(app->core().executor, [this]() -> awaitable<std::uint64_t> {
            auto s = co_await app->core().state.lock();
            co_return s->update_attempt;
        }());
    }

    json update_view() { return app->invoke("get_snapshot").value["update"]; }

    Sandbox box;
    HttpFake site;
    KeyPair keys;
    fs::path root;
    std::optional<std::string> manifest_url; // the site's /latest.json unless set
    std::unique_ptr<TestApp> app;
};

} // namespace

TEST_F(UpdateCore, CheckStoresTheOfferedVersionOrNone)
{
    auto& t = start();
    auto found = t.invoke("check_update");
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value, "9.0.0");
    EXPECT_EQ(t.invoke("get_snapshot").value["update"]["version"], "9.0.0");

    publish("0.2.0", new_tree_package());
    auto none = t.invoke("check_update");
    ASSERT_TRUE(none.ok) << none.error;
    EXPECT_TRUE(none.value.is_null());
    EXPECT_TRUE(t.invoke("get_snapshot").value["update"]["version"].is_null());

    // A broken manifest: the failure, and the stored value is left alone.
    publish("9.0.0", new_tree_package());
    ASSERT_EQ(t.invoke("check_update").value, "9.0.0");
    site.on("GET", "/latest.json", HttpFake::Response::text("{", 200, "application/json"));
    auto failed = t.invoke("check_update");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "업데이트를 확인하지 못했어요");
    EXPECT_EQ(t.invoke("get_snapshot").value["update"]["version"], "9.0.0");
}

TEST_F(UpdateCore, TheFirstEndpointThatAnswersAUsableManifestWins)
{
    HttpFake down;
    down.on("GET", "/latest.json", HttpFake::Response::text("gone", 404));
    HttpFake broken;
    broken.on("GET", "/latest.json", HttpFake::Response::text("<html>", 200, "text/html"));
    fs::create_directories(box / "data");
    auto e = endpoints();
    e.updates = { down.base() + "/latest.json", broken.base() + "/latest.json", site.base() + "/latest.json" };
    TestApp t(box / "data", std::string(), e);
    auto found = t.invoke("check_update");
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value, "9.0.0");
    EXPECT_FALSE(down.requests_to("/latest.json").empty());
    EXPECT_FALSE(broken.requests_to("/latest.json").empty());
}

TEST_F(UpdateCore, InstallIsRefusedWhileTheServerIsOnOrAJobRuns)
{
    auto& t = start();
    struct Case {
        char const* what;
        void (*set)(CoreState&);
    };
    Case const cases[] = {
        { "starting", [](CoreState& s) { s.status = ServerStatus::Starting; } },
        { "running", [](CoreState& s) { s.status = ServerStatus::Running; } },
        { "stopping", [](CoreState& s) { s.status = ServerStatus::Stopping; } },
        { "busy", [](CoreState& s) { s.busy = true; } },
    };
    for (auto const& c : cases) {
        run_sync(t.core().executor, [&]() -> awaitable<void> {
            auto s = co_await t.core().state.lock();
            *s = CoreState {};
            c.set(*s);
        }());
        auto r = t.invoke("install_update");
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, "서버를 끈 뒤에 업데이트할 수 있어요") << c.what;
    }
    EXPECT_FALSE(state_updates(t.shell()).installing_ever);
    EXPECT_TRUE(site.requests_to("/p.tar.gz").empty());
    EXPECT_TRUE(t.shell().restarts().empty());
}

TEST_F(UpdateCore, ASecondInstallWhileOneRunsIsRefused)
{
    auto package = new_tree_package();
    publish("9.0.0", package);
    // The package is held back until the second install has answered, so the first is surely still running.
    std::promise<void> let_go;
    auto released = let_go.get_future().share();
    auto held = HttpFake::Response::text(package, 200, "application/gzip");
    site.on("GET", "/p.tar.gz", [held, released](HttpFake::Request const&) {
        released.wait_for(hang_guard());
        return held;
    });
    auto& t = start();
    auto first = std::async(std::launch::async, [&] { return t.invoke("install_update"); });
    EXPECT_TRUE(wait_for([&] { return !site.requests_to("/p.tar.gz").empty(); }));
    auto second = t.invoke("install_update");
    let_go.set_value();
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "이미 업데이트하는 중이에요");

    // The first goes on to the end: the new tree is in place and the restart asked for.
    auto r = first.get();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(text_or_missing(root / "share/doc/version"), "9.0.0");
    EXPECT_EQ(t.shell().restarts(), std::vector<fs::path> { fs::canonical(root) / "bin/tarnwick" });
    EXPECT_EQ(read_attempt(box / "data")->version, "9.0.0");
}

TEST_F(UpdateCore, NothingNewerShowsInstallingThenFails)
{
    publish("0.2.0", new_tree_package());
    auto& t = start();
    auto before = t.shell().events_named("state").size();
    auto r = t.invoke("install_update");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "업데이트하지 못했어요");
    auto states = state_updates(t.shell()).installing;
    ASSERT_EQ(states.size(), before + 2);
    EXPECT_TRUE(states[before]);
    EXPECT_FALSE(states[before + 1]);
    EXPECT_TRUE(site.requests_to("/p.tar.gz").empty());
}

TEST_F(UpdateCore, ProgressIsReportedInStepsAndARefusedPackageLeavesTheInstallationAlone)
{
    // 10,000,000 bytes signed by someone else: downloaded with progress, then refused before unpacking.
    auto other = make_keys(box.path(), "other");
    std::string big(10'000'000, 'x');
    publish("9.0.0", big, &other);
    auto& t = start();
    auto r = t.invoke("install_update");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "업데이트하지 못했어요");

    std::set<float> expected;
    for (int p = 2; p <= 100; p += 2)
        expected.insert(static_cast<float>(p) / 100.0f);
    // Each of the 50 reports emits a state event, and so does the end of the install, which keeps the value. A
    // report's event shows the value stored when its snapshot is taken, which a later report may have replaced.
    std::vector<float> seen;
    ASSERT_TRUE(wait_for([&] {
        seen.clear();
        for (auto const& v : state_updates(t.shell()).values) {
            if (v)
                seen.push_back(*v);
        }
        return seen.size() >= 51;
    }));
    EXPECT_EQ(seen.size(), 51u);
    for (auto v : seen)
        EXPECT_TRUE(expected.count(v)) << v;
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 1.0f);

    EXPECT_EQ(text_or_missing(root / "share/doc/version"), "0.2.0");
    EXPECT_FALSE(fs::exists(box / "opt/tarnwick.update"));
    EXPECT_TRUE(t.shell().restarts().empty());
    EXPECT_FALSE(t.invoke("get_snapshot").value["update"]["installing"].get<bool>());
}

TEST_F(UpdateCore, ADownloadWithoutALengthReportsNoProgress)
{
    HttpFake::Response unsized;
    unsized.no_length = true;
    publish("9.0.0", std::string(3'000'000, 'y') + new_tree_package(), nullptr, unsized);
    auto& t = start();
    EXPECT_FALSE(t.invoke("install_update").ok); // not a package, though its signature verifies
    for (auto const& v : state_updates(t.shell()).values)
        EXPECT_FALSE(v.has_value());
    EXPECT_EQ(text_or_missing(root / "share/doc/version"), "0.2.0");
    EXPECT_TRUE(t.shell().restarts().empty());
}

TEST_F(UpdateCore, AnInstallationThatCannotReplaceItselfFailsBeforeDownloading)
{
    fs::remove(root / self_update_marker);
    auto& t = start();
    auto r = t.invoke("install_update");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "업데이트하지 못했어요");
    EXPECT_TRUE(site.requests_to("/p.tar.gz").empty());
    EXPECT_EQ(text_or_missing(root / "share/doc/version"), "0.2.0");
}

TEST_F(UpdateCore, ATreeHoldingAnythingElseIsLeftAsItIsAndNothingIsDownloaded)
{
    struct Case {
        char const* what;
        fs::path folder; // compared before and after
        fs::path executable;
        fs::path data;
        fs::path staging;
    };
    Sandbox home;
    auto local_exe = unpack_into_local(home);
    box.write("opt/tarnwick/notes.txt", "my notes");
    Case const cases[] = {
        { "unpacked into ~/.local beside other programs and the data folder", home.path(), local_exe,
            home / "home/.local/share/Tarnwick", home / "home/.local.update" },
        { "a tree holding one extra user file", box / "opt", root / "bin/tarnwick", box / "data",
            box / "opt/tarnwick.update" },
    };
    for (auto const& c : cases) {
        auto& t = start(c.data, c.executable);
        auto before = tree_state(c.folder);
        auto r = t.invoke("install_update");
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, "업데이트하지 못했어요") << c.what;
        EXPECT_TRUE(site.requests_to("/p.tar.gz").empty()) << c.what;
        EXPECT_TRUE(t.shell().restarts().empty()) << c.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.staging))) << c.what;
        // Byte for byte, but for the attempt record that the install rewrites before it looks at the tree.
        auto after = tree_state(c.folder);
        auto record = (c.data / "update-attempt.json").lexically_relative(c.folder).generic_string();
        before.erase(record);
        after.erase(record);
        EXPECT_EQ(after, before) << c.what;
    }
}

// The update is installed beside folders of the user's under the names the updater uses, which stay byte for
// byte, whether the file system exchanges two folders in one step or the tree is swapped in by renames; the
// updater's own leftovers of updates cut short go.
TEST_F(UpdateCore, FoldersOfTheUsersBesideTheInstallationStayWithOrWithoutTheExchange)
{
    box.write("elsewhere/keep", "keep");
    box.write("opt/tarnwick.old/notes.txt", "my notes");
    box.write("opt/tarnwick.old/saves/world/level.dat", "level");
    box.write("opt/tarnwick.update/package.tar.gz", "my own download");
    fs::create_directory(box / "opt/tarnwick.update/empty");
    box.write("opt/tarnwick.update-2", "a file of mine");
    fs::create_directory_symlink(box / "elsewhere", box / "opt/tarnwick.old-2");
    for (bool exchange : { true, false }) {
        SCOPED_TRACE(exchange ? "with the exchange" : "by renames");
        fs::remove_all(root);
        root = install_old_tree(box);
        updater_leftover(box, "opt/tarnwick.update-3", box / "data");
        updater_leftover(box, "opt/tarnwick.old-3", box / "data");
        auto before = without(tree_state(box / "opt"), { "tarnwick", "tarnwick.update-3", "tarnwick.old-3" });
        OsFaultGuard guard;
        if (!exchange)
            refuse_rename_exchange();
        auto& t = start();
        auto r = t.invoke("install_update");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(text_or_missing(root / "share/doc/version"), "9.0.0");
        EXPECT_EQ(t.shell().restarts().size(), 1u);
        if (!exchange) {
            EXPECT_GT(rename_exchanges_refused(), 0);
        }
        EXPECT_EQ(without(tree_state(box / "opt"), { "tarnwick" }), before);
        EXPECT_EQ(text_or_missing(box / "elsewhere/keep"), "keep");
        // The update's own folders are gone, and so are their entries.
        EXPECT_TRUE(recorded_places(box / "data").empty());
    }
}

TEST_F(UpdateCore, APackageSignedAsAnotherReleaseIsNotInstalled)
{
    auto other_target = update_target() == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
    struct Case {
        char const* what;
        std::string comment;
    };
    Case const cases[] = {
        { "an older release offered as 9.0.0", release_comment("0.1.0") },
        { "the other machine's build", release_comment("9.0.0", other_target) },
        { "minisign's own comment", "timestamp:1700000000 file:p.tar.gz" },
        { "the right words with more after them", release_comment("9.0.0") + " extra" },
    };
    auto& t = start();
    auto before = tree_state(box / "opt");
    for (auto const& c : cases) {
        publish("9.0.0", new_tree_package(), nullptr, {}, c.comment);
        auto r = t.invoke("install_update");
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, "업데이트하지 못했어요") << c.what;
        // Nothing unpacked beside the tree, nothing changed in it.
        EXPECT_EQ(tree_state(box / "opt"), before) << c.what;
    }
    EXPECT_TRUE(t.shell().restarts().empty());

    // The same package signed as the release it is offered as goes in.
    publish("9.0.0", new_tree_package());
    auto r = t.invoke("install_update");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(text_or_missing(root / "share/doc/version"), "9.0.0");
}

TEST_F(UpdateCore, ARedirectFromHttpsToHttpIsRefused)
{
    HttpsRedirect secure(box.path(), site.base());
    HttpClientOptions trust;
    trust.ca_file = secure.ca_file().string();

    // The manifest's address sends the program to plain http.
    manifest_url = secure.base() + "/latest.json";
    fs::create_directories(box / "data");
    TestApp t(box / "data", std::string(), endpoints(), Timings {}, trust);
    // Without the rule the client follows the same redirect: the certificate is trusted and the site answers.
    HttpRequest plain;
    plain.url = secure.base() + "/latest.json";
    auto sending = t.core().http->send(plain);
    auto followed = run_sync(t.core().executor, std::move(sending));
    ASSERT_TRUE(followed.ok()) << followed.error.text;
    EXPECT_EQ(followed.value->status, 200);
    site.clear_requests();
    auto checked = t.invoke("check_update");
    EXPECT_FALSE(checked.ok);
    EXPECT_EQ(checked.error, "업데이트를 확인하지 못했어요");
    EXPECT_GT(secure.answered(), 1u);
    EXPECT_TRUE(site.requests().empty());

    // The manifest comes over http (in this test), the package's https address sends the program to http.
    manifest_url.reset();
    box.write("published.tar.gz", new_tree_package());
    auto minisig = sign(keys, box / "published.tar.gz", SigForm::Prehashed, release_comment("9.0.0"));
    site.on("GET", "/latest.json", HttpFake::Response::json(manifest("9.0.0", secure.base() + "/p.tar.gz", minisig)));
    auto& u = start(std::nullopt, std::nullopt, trust);
    auto before = tree_state(box / "opt");
    auto installed = u.invoke("install_update");
    EXPECT_FALSE(installed.ok);
    EXPECT_EQ(installed.error, "업데이트하지 못했어요");
    EXPECT_TRUE(site.requests_to("/p.tar.gz").empty());
    EXPECT_EQ(tree_state(box / "opt"), before);
}

TEST_F(UpdateCore, AProgressReportOfAnEarlierInstallDoesNotStandForTheNextOne)
{
    // The first install downloads the whole package (its last report is 100 %) and is refused at the signature.
    auto other = make_keys(box.path(), "other");
    publish("9.0.0", std::string(1'000'000, 'x'), &other);
    auto& t = start();
    ASSERT_FALSE(t.invoke("install_update").ok);
    auto earlier = install_attempts();

    // The second install's package, signed with the release key, is held back until the test lets it go.
    auto package = new_tree_package();
    publish("9.0.0", package);
    std::promise<void> release;
    auto released = release.get_future().share();
    auto response = HttpFake::Response::text(package, 200, "application/gzip");
    site.on("GET", "/p.tar.gz", [released, response](HttpFake::Request const&) {
        released.wait();
        return response;
    });
    auto second = std::async(std::launch::async, [&] { return t.invoke("install_update"); });
    ASSERT_TRUE(wait_for([&] { return site.requests_to("/p.tar.gz").size() == 2; }));
    EXPECT_TRUE(update_view()["installing"].get<bool>());
    EXPECT_TRUE(update_view()["percent"].is_null());

    // The first install's 100 % arrives late, in the middle of the second.
    run_sync(t.core().executor, store_update_progress(t.app().core(), earlier, 100));
    EXPECT_TRUE(update_view()["percent"].is_null());

    release.set_value();
    auto r = second.get();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(update_view()["percent"], 1.0);
}

TEST_F(UpdateCore, AfterTheSwapInstallingStaysSetUntilTheProgramEnds)
{
    auto& t = start();
    auto r = t.invoke("install_update");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(text_or_missing(root / "share/doc/version"), "9.0.0");
    ASSERT_EQ(t.shell().restarts().size(), 1u);
    // The program is about to end: nothing may begin meanwhile, and the last state sent says so.
    EXPECT_TRUE(update_view()["installing"].get<bool>());
    EXPECT_TRUE(state_updates(t.shell()).installing.back());
    EXPECT_EQ(t.invoke("install_update").error, "이미 업데이트하는 중이에요");
}

TEST_F(UpdateCore, ARestartThatFailsAfterTheSwapSaysTheNewVersionIsInPlace)
{
    auto& t = start();
    t.shell().fail_restart_with("the program cannot be started");
    auto r = t.invoke("install_update");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "새 버전을 설치했어요. 프로그램을 다시 시작하면 적용돼요");
    EXPECT_EQ(text_or_missing(root / "share/doc/version"), "9.0.0");
    EXPECT_EQ(t.shell().restarts().size(), 1u);
    // This run goes on, with the old program: the window leaves the install screen.
    EXPECT_FALSE(update_view()["installing"].get<bool>());
}

// --- the update loop -------------------------------------------------------------------------------------------

namespace {

// A loop period of about a quarter second.
Timings fast_loop() { return Timings { 0.25 / static_cast<double>(loop_period.count()) }; }

} // namespace

TEST_F(UpdateCore, TheFirstPassInstallsUnlessTheSameVersionWasJustAttempted)
{
    auto const now = seconds_since_epoch().value();
    struct Case {
        char const* what;
        std::optional<std::string> record; // update-attempt.json before start; none: no file
        bool installs;
    };
    Case const cases[] = {
        { "no record", std::nullopt, true },
        { "unreadable record", std::string("{\"version\":"), true },
        { "same version 100 s ago", attempt_json({ "9.0.0", now - 100 }), false },
        { "same version 900 s ago", attempt_json({ "9.0.0", now - 900 }), true },
        { "another version just now", attempt_json({ "8.0.0", now }), true },
    };
    for (auto const& c : cases) {
        Sandbox data;
        if (c.record)
            data.write("update-attempt.json", *c.record);
        site.clear_requests();
        TestApp t(data.path(), std::string(), endpoints(), fast_loop());
        // Three passes: the first has ended and later ones had their chance to install.
        ASSERT_TRUE(wait_for([&] { return site.requests_to("/latest.json").size() >= 3; })) << c.what;
        auto installs = 0;
        auto states = state_updates(t.shell()).installing;
        for (std::size_t i = 0; i < states.size(); ++i)
            installs += states[i] && (i == 0 || !states[i - 1]);
        EXPECT_EQ(installs, c.installs ? 1 : 0) << c.what;
        if (c.installs)
            EXPECT_EQ(read_attempt(data.path())->version, "9.0.0") << c.what;
        else
            EXPECT_EQ(text_or_missing(data / "update-attempt.json"), *c.record) << c.what;
        EXPECT_EQ(t.invoke("get_snapshot").value["update"]["version"], "9.0.0") << c.what;
    }
}

TEST_F(UpdateCore, AFailedFirstCheckMeansNoInstallUntilTheNextStart)
{
    auto package = new_tree_package();
    site.on("GET", "/latest.json", HttpFake::Response::text("down", 503));
    fs::create_directories(box / "data");
    TestApp t(box / "data", std::string(), endpoints(), fast_loop());
    ASSERT_TRUE(wait_for([&] { return !site.requests_to("/latest.json").empty(); }));
    publish("9.0.0", package);
    // Later passes have found the release, and two more had their chance to install it.
    ASSERT_TRUE(wait_for([&] { return t.invoke("get_snapshot").value["update"]["version"] == "9.0.0"; }));
    auto found_at = site.requests_to("/latest.json").size();
    ASSERT_TRUE(wait_for([&] { return site.requests_to("/latest.json").size() >= found_at + 2; }));
    EXPECT_FALSE(state_updates(t.shell()).installing_ever);
    EXPECT_FALSE(fs::exists(box / "data/update-attempt.json"));
}

// --- end to end, through the test host -------------------------------------------------------------------------

TEST(UpdateEndToEnd, InstallsASignedReleaseIntoTheInstallationAndAsksForARestart)
{
    Sandbox box;
    auto keys = make_keys(box.path(), "release");
    auto root = install_old_tree(box);
    box.write("site/p.tar.gz", new_tree_package());
    auto minisig = sign(keys, box / "site/p.tar.gz", SigForm::Prehashed, release_comment("9.0.0"));
    HttpFake site;
    site.on("GET", "/latest.json", HttpFake::Response::json(manifest("9.0.0", site.base() + "/p.tar.gz", minisig)));
    site.on(
        "GET", "/p.tar.gz", HttpFake::Response::text(text_or_missing(box / "site/p.tar.gz"), 200, "application/gzip"));

    json endpoints = json::object();
    endpoints["updates"] = json::array({ site.base() + "/latest.json" });
    endpoints["updatePubkey"] = keys.pubkey;
    box.write("endpoints.json", endpoints.dump());
    // Held back: the automatic first pass would otherwise race the command.
    fs::create_directories(box / "data");
    ASSERT_TRUE(write_attempt(box / "data", { "9.0.0", seconds_since_epoch().value() }).ok());

    TestHostOptions options;
    options.data_dir = box / "data";
    options.endpoints_file = box / "endpoints.json";
    options.env["TARNWICK_TESTHOST_INSTALL_DIR"] = root.string();
    TestHostProcess host(options);
    ASSERT_TRUE(host.started()) << host.error();

    auto r = host.invoke("install_update");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());

    // The tree is the package's, whole; nothing is left beside it.
    EXPECT_EQ(text_or_missing(root / "share/doc/version"), "9.0.0");
    EXPECT_EQ(text_or_missing(root / "bin/tarnwick"), "#!/bin/sh\necho 9.0.0\n");
    EXPECT_FALSE(fs::exists(root / "share/doc/only-in-0.2.0"));
    EXPECT_TRUE(fs::status(root / "bin/tarnwick").permissions()
        == (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
            | fs::perms::others_exec));
    EXPECT_EQ(fs::directory_iterator(box / "opt") != fs::directory_iterator(), true);
    for (auto const& e : fs::directory_iterator(box / "opt"))
        EXPECT_EQ(e.path().filename(), "tarnwick");

    auto calls = json::parse(host.request("GET", "/shell/calls").body);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["shell"], "restart");
    EXPECT_EQ(calls[0]["args"]["path"], (fs::canonical(root) / "bin/tarnwick").string());
    EXPECT_EQ(text_or_missing(box / "data/update-attempt.json").substr(0, 22), R"({"version":"9.0.0","at)");
}
