/*
 * Checks how a save or open request becomes a native file dialog. A request and the known places
 * give a plan of folder and file name, and the plan becomes a command for zenity, PowerShell or
 * osascript, each with its own quoting. The builders only return text, so all three are tested on
 * one system; the last test does start real programs.
 */
#include "platform/file_dialog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace platform {
namespace {

using Args = std::vector<std::string>;

TEST(FileDialog, StartsAtTheOpenFileOrInTheShowFolder) {
    DialogRequest show;
    DialogPlaces none{std::nullopt, "/home/fx/Documents/Cuelark Shows"};
    DialogPlan p = plan_dialog(show, none);
    EXPECT_EQ(p.folder, "/home/fx/Documents/Cuelark Shows");
    EXPECT_EQ(p.name, "Untitled.lrk");

    // An open show supplies both folder and name, ahead of the show folder.
    DialogPlaces open_file{"/shows/tour/Gig 3.lrk", "/ignored"};
    p = plan_dialog(show, open_file);
    EXPECT_EQ(p.folder, "/shows/tour");
    EXPECT_EQ(p.name, "Gig 3.lrk");

    DialogRequest csv;
    csv.kind = "save";
    csv.extension = "csv";
    csv.default_name = "Cuelark-events-20250314-2130.csv";
    // Values given in the request win over the places: the same open file is passed again and
    // neither its folder nor its name is used.
    csv.start_folder = "/home/fx/Documents";
    p = plan_dialog(csv, open_file);
    EXPECT_EQ(p.folder, "/home/fx/Documents");
    EXPECT_EQ(p.name, "Cuelark-events-20250314-2130.csv");
}

TEST(FileDialog, ZenityGetsEachValueAsOneArgument) {
    DialogRequest save;
    save.kind = "save";
    DialogPlan plan{"/tmp/a b", "$(rm -rf ~); x.lrk"};
    // Saving joins folder and name into one argument. The shell characters stay as they are,
    // because no shell reads them.
    EXPECT_EQ(zenity_command(save, plan),
              (Args{"zenity", "--file-selection", "--file-filter=LRK | *.lrk", "--save", "--confirm-overwrite",
                    "--filename=/tmp/a b/$(rm -rf ~); x.lrk"}));
    DialogRequest open;
    // Opening drops the planned name and ends the folder with a slash, which makes zenity start
    // inside it.
    EXPECT_EQ(zenity_command(open, plan), (Args{"zenity", "--file-selection", "--file-filter=LRK | *.lrk", "--filename=/tmp/a b/"}));
}

TEST(FileDialog, PowerShellValuesAreSingleQuotedLiterals) {
    DialogRequest save;
    save.kind = "save";
    // PowerShell also takes the curly quote U+2019 as a single quote, so both kinds must be
    // doubled, while $(...) stays plain text inside a single-quoted literal.
    DialogPlan plan{"C:\\Users\\O'Neil\\Shows", "Bob\u2019s $(Get-Date) show.lrk"};
    Args cmd = powershell_dialog_command(save, plan);
    ASSERT_EQ(cmd.size(), 5u);
    EXPECT_EQ((Args{cmd[0], cmd[1], cmd[2], cmd[3]}), (Args{"powershell", "-NoProfile", "-STA", "-Command"}));
    const std::string& s = cmd[4];
    EXPECT_NE(s.find("New-Object System.Windows.Forms.SaveFileDialog"), std::string::npos);
    // The line break in the searched text proves that the statement ends right after its closing
    // quote.
    EXPECT_NE(s.find("$d.Filter = 'Cuelark show (*.lrk)|*.lrk'\n"), std::string::npos);
    EXPECT_NE(s.find("$d.DefaultExt = 'lrk'\n"), std::string::npos);
    EXPECT_NE(s.find("$d.InitialDirectory = 'C:\\Users\\O''Neil\\Shows'\n"), std::string::npos);
    EXPECT_NE(s.find("$d.FileName = 'Bob\u2019\u2019s $(Get-Date) show.lrk'\n"), std::string::npos);
    EXPECT_NE(s.find("$f.TopMost = $true"), std::string::npos);
    EXPECT_NE(s.find("$f.ShowInTaskbar = $false"), std::string::npos);

    DialogRequest open;
    std::string o = powershell_dialog_script(open, plan);
    EXPECT_NE(o.find("System.Windows.Forms.OpenFileDialog"), std::string::npos);
    // The plan has a name, but an open dialog starts with an empty one.
    EXPECT_NE(o.find("$d.FileName = ''\n"), std::string::npos);
}

TEST(FileDialog, AppleScriptStringsEscapeBackslashAndQuote) {
    DialogRequest save;
    save.kind = "save";
    // Two layers of escaping meet here: the name holds one backslash, AppleScript needs two, and
    // the expected C++ literal spells them as four.
    DialogPlan plan{"/Users/fx/My \"Shows\"", "a\\b.lrk"};
    EXPECT_EQ(osascript_dialog_command(save, plan),
              (Args{"osascript", "-e",
                    "POSIX path of (choose file name with prompt \"Save show as\" default name \"a\\\\b.lrk\" "
                    "default location (POSIX file \"/Users/fx/My \\\"Shows\\\"\"))"}));
    DialogRequest open;
    EXPECT_EQ(applescript_dialog(open, plan),
              "POSIX path of (choose file with prompt \"Open show\" default location (POSIX file \"/Users/fx/My \\\"Shows\\\"\"))");
}

TEST(FileDialog, SavedPathsGetTheExtension) {
    struct Case { const char* path; const char* ext; const char* want; };
    // An extension matches in any case and is kept as typed. Only the last one counts, so
    // "show.lrk.txt" gets another, and "/a/lrk" has none because it lacks the dot.
    const Case cases[] = {{"/a/show", "lrk", "/a/show.lrk"}, {"/a/show.LRK", "lrk", "/a/show.LRK"},
                          {"/a/show.lrk.txt", "lrk", "/a/show.lrk.txt.lrk"}, {"/a/x.csv", "csv", "/a/x.csv"},
                          {"/a/lrk", "lrk", "/a/lrk.lrk"}};
    for (const auto& c : cases) EXPECT_EQ(with_extension(c.path, c.ext), c.want) << c.path;
}

TEST(FileDialog, ToolRunsWithoutAShellAndOnlyAnExitZeroAnswers) {
    support::TempDir t;
    // printf itself turns the backslash and n of its format into the line break; the text argument
    // must come back unchanged.
    EXPECT_EQ(run_capture({"printf", "%s\\n", "a;b $(x)"}, std::chrono::seconds{5}), "a;b $(x)\n");
    EXPECT_EQ(run_capture({"false"}, std::chrono::seconds{5}), std::nullopt);
    EXPECT_EQ(run_capture({(t.path() / "no-such-tool").string()}, std::chrono::seconds{5}), std::nullopt);
    EXPECT_EQ(run_capture({"sleep", "5"}, std::chrono::milliseconds{200}), std::nullopt);   // killed at the limit
}

}  // namespace
}  // namespace platform
