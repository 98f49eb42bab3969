/*
 * Turns the build's version text into the short form users see, and holds every help text the
 * program prints. version_display keeps the major part as written and reparses the minor part as a
 * number so it can be zero-padded; current_version_display applies it to kBuildVersion. cli_usage
 * heads the full usage text with that display version. command_usage_line gives each command's
 * one-line form, and command_help builds most command pages from that same line, falling back to
 * the whole usage text for any word it does not know. No state is shared: each call builds a new
 * string.
 */
#include "cli/version.h"

#include <cstdint>
#include <cstdio>

#include "common/decimal.h"

namespace kevra {

// Only the first two dot-separated parts count; any patch part and everything after the second dot
// are dropped.
std::string version_display(std::string_view build_version) {
    // With no dot, substr(0, npos) takes the whole text as the major part and the minor stays 0:
    // "2" gives "v2.00".
    const std::size_t first_dot = build_version.find('.');
    // The major part is copied as it stands, not parsed, so it is never padded or checked: "1.8.0"
    // gives "1".
    const std::string_view major = build_version.substr(0, first_dot);
    std::uint32_t minor = 0;
    if (first_dot != std::string_view::npos) {
        std::string_view rest = build_version.substr(first_dot + 1);
        // Cuts the rest at its next dot: "8.0" becomes "8". With no second dot, find gives npos
        // and the whole rest is kept: "1.12" gives "12".
        rest = rest.substr(0, rest.find('.'));
        // When parse_decimal yields no value (an empty part, as in "1..0", or a part it cannot
        // read), minor keeps its 0.
        if (auto parsed = parse_decimal<std::uint32_t>(rest)) minor = *parsed;
    }
    char minor_text[16];
    // "%02u" pads to at least two digits and never truncates: 8 prints "08", 123 prints "123".
    // Sixteen bytes hold any 32-bit value with room to spare.
    std::snprintf(minor_text, sizeof minor_text, "%02u", minor);
    return "v" + std::string(major) + "." + minor_text;
}

// Traced for "1.8.0": major "1", rest "8.0" cut to "8", minor 8, padded to "08", result "v1.08".
std::string current_version_display() { return version_display(kBuildVersion); }

// The raw text starts with a line break, so a blank line separates the "kevra v1.08" line from
// "usage:". It also ends with a line break before the closing delimiter, which gives the trailing
// newline the header promises.
std::string cli_usage() {
    return "kevra " + current_version_display() + "\n" +
           R"(
usage:
  kevra put [-f] [-p password] [-e 0-7] <file>
  kevra get [-p password] <slug-or-url>
  kevra status [-p password] <slug-or-url>
  kevra history [-n N] [--check] | --forget <slug-or-url> | --clear
  kevra qr <slug-or-url>
  kevra update
  kevra --add-to-context-menu
  kevra --remove-from-context-menu
  kevra mode
  kevra mode get <wget|curl>
  kevra mode put <wget|curl>
  kevra mode hashcheck <on|off>
  kevra mode archive <zip|7z|tar|tar.gzip|tar.zst|gzip|zstd> [level]
  kevra <input>  if <input> is an existing local file or folder, does `kevra put <input>`.
                 otherwise treats a slug-or-url like `kevra status <slug-or-url>`.

commands:
  put     upload a file, reserve a three-word slug, and print the share URL when done.
          rerunning `kevra put <file>` will try to resume the same upload automatically.
  get     download a finished slug or URL.
  status  show the current state and headers for a slug or URL in plain English.
  history list the shares your uploads made, newest first; --check asks the service
          how each one is doing now.
  qr      draw a share's URL as a QR code (`kevra put --qr` does it after an upload,
          `kevra put --copy` puts the URL on the clipboard).
  update  update kevra to the latest published helper build.
  --add-to-context-menu     install Linux file-manager right-click upload integration.
  --remove-from-context-menu remove Linux file-manager right-click upload integration.
  mode    choose whether `get` and fresh `put` use `wget` or `curl`, and whether
          BLAKE3 hash verification runs before/after uploads and after downloads.
          hash verification is built in and is on by default.
          archive modes:
            zip (password-able, levels 0-9)
            7z (password-able, levels 0-9)
            tar (no compression level)
            tar.gzip / gzip (levels 1-9)
            tar.zst / zstd (levels -7 to 22)
          `kevra mode archive ...` also asks whether to delete the created archive
          after upload and, for zip/7z, whether to keep an archive password.

put flags:
  -f      force a fresh upload from byte 0 instead of resuming a previous partial upload.
  -p      set or use a password for protected uploads/downloads.
  -e      choose the expiry policy number listed below.

expiry:
  0  default (2d, reset on every download)
  1  removed on first download
  2  removed after 1 hour
  3  removed after 6 hours
  4  removed after 12 hours
  5  removed after 1 day
  6  removed after 2 days
  7  removed after 7 days

stdin:
  cat file.txt | kevra file.txt

examples:
  kevra file.txt                 uploads an existing local file.
  kevra folder/                  archives a local folder and uploads it.
  kevra put file.txt             uploads a file explicitly with the put command.
  kevra put folder/              archives a folder and uploads it with the put command.
  cat file | kevra file          uploads stdin and saves it using the provided filename.
  kevra brave-red-fox            shows the status of a slug.
  kevra get brave-red-fox        downloads a finished slug.
  kevra put --help               the options of one command (also get, status, mode).
  kevra --version                the version.
)";
}

// Exact, case-sensitive matches only. Any other word, including "" and "update", gets the
// bare-form line.
std::string command_usage_line(std::string_view command) {
    if (command == "put") return "usage: kevra put [-f] [-p password] [-e 0-7] <file>";
    if (command == "get") return "usage: kevra get [-p password] <slug-or-url>";
    if (command == "status") return "usage: kevra status [-p password] <slug-or-url>";
    if (command == "qr") return "usage: kevra qr <slug-or-url>";
    if (command == "history") return "usage: kevra history [-n N] [--check] | --forget <slug-or-url> | --clear";
    if (command == "mode") {
        // Mode's several forms are folded into one line with alternatives, unlike its help page,
        // which lists each form on a line of its own.
        return "usage: kevra mode [get|put <wget|curl> | hashcheck <on|off> | archive <format> [level]]";
    }
    return "usage: kevra <file-or-folder> | kevra <slug-or-url> | kevra <command> ...";
}

// The put, get, status, qr and history pages start with command_usage_line, so their first line
// matches the one printed after an argument error. The update, context-menu and mode pages write
// their own usage lines instead.
std::string command_help(std::string_view command) {
    // kevra blanks the value out of its argument list as soon as it starts,
    // but other users may read the list before that.
    const std::string password =
        "  -p, --password PW    the share's password. It can be seen in the process\n"
        "                       list until kevra starts: KEVRA_PASSWORD is safer\n";
    // The get and status pages use this variant, which also names typing the password when asked
    // at a terminal. The put page uses the shorter text above.
    const std::string password_prompt =
        "  -p, --password PW    the share's password. It can be seen in the process\n"
        "                       list until kevra starts: KEVRA_PASSWORD, or typing\n"
        "                       it when asked at a terminal, is safer\n";
    // Appended last on the pages built from command_usage_line; the update, context-menu and mode
    // pages end without it.
    const std::string help = "  -h, --help           this text\n";
    if (command == "put") {
        // A second usage line covers piped input, where the one optional argument is the name to
        // save under rather than a file to read.
        return command_usage_line("put") + "\n       ... | kevra put [-f] [-p password] [-e 0-7] [name]\n\n" +
               "Uploads a file, a folder (packed into an archive first) or piped data, and\n"
               "prints the share URL once the service holds all of it. Running it again\n"
               "resumes an upload that was interrupted. Several files and folders\n"
               "(kevra put a.pdf b.jpg photos/, or a shell glob) go into one archive, each at\n"
               "its top level, named after the first (\"a-and-2-more\"); two of one name are\n"
               "refused.\n\n"
               "  -f, --force          send everything again from byte 0 instead of resuming\n" +
               password + "  -e, --expiry 0-7     how long the share lives (see `kevra help`)\n" +
               "  -v, --verbose        a line for every file packed into a zip archive, also\n"
               "                       at a terminal (where a progress line stands in)\n"
               "  --qr                 draw the URL as a QR code on standard error, for a\n"
               "                       phone's camera\n"
               "  --copy               put the URL on the clipboard (wl-copy, xclip, xsel,\n"
               "                       or the terminal's own OSC 52 request)\n"
               "  -q, --quiet          only the URL and failures: no steps, no progress\n"
               "  --json               one JSON document on standard output (see the manual)\n" +
               help;
    }
    // The help lines here describe get's output split: its own lines go to standard output, while
    // failures and progress go to standard error. With "-o -", kevra's lines move to standard
    // error as well.
    if (command == "get") {
        return command_usage_line("get") + "\n\n" +
               "Downloads a share into the working folder, checks its BLAKE3 hash, and at a\n"
               "terminal offers to unpack an archive into a folder of its own. Its lines (the\n"
               "download's number, the saved name, the hash check, the unpacking) go to\n"
               "standard output; failures and progress to standard error.\n\n"
               "Several shares are fetched one after the other (kevra get A B C); a failed one\n"
               "does not stop the rest, a last line counts them, and the exit status is 1 if\n"
               "any failed.\n\n" +
               password_prompt +
               "  -v, --verbose        a line for every unpacked entry, also at a terminal\n"
               "                       (where a progress line and the total stand in)\n"
               "  -o, --output NAME    save under NAME (never over an existing file); with\n"
               "                       -o - the bytes go to standard output, still verified,\n"
               "                       and kevra's lines go to standard error\n"
               "  -C, --directory DIR  save (and unpack) in DIR, made when missing\n"
               "  -q, --quiet          only the saved file's path and failures\n"
               "  --json               one JSON document on standard output (see the manual);\n"
               "                       no unpacking is offered\n" +
               help;
    }
    // The status page is the shortest built from the usage line: one sentence, then the password,
    // quiet, json and help options.
    if (command == "status") {
        return command_usage_line("status") + "\n\nPrints what the service says about a share, in plain English.\n\n" +
               password_prompt +
               "  -q, --quiet          the report alone, without a waiting line\n"
               "  --json               the report as one JSON document (see the manual)\n" +
               help;
    }
    // Unlike put's --qr, which draws on standard error, this page says the qr command draws on
    // standard output.
    if (command == "qr") {
        return command_usage_line("qr") + "\n\n" +
               "Draws a share's URL as a QR code on standard output, for a phone's camera.\n\n" + help;
    }
    // The history page states that the record never holds a password and that forgetting a share
    // leaves it on the service.
    if (command == "history") {
        return command_usage_line("history") + "\n\n" +
               "Lists the shares your uploads made, newest first, one line each: when, the\n"
               "name, the size, the URL and how long the share lives. Every upload that ends\n"
               "with a URL adds one to ~/.kevra/history.jsonl (never a password). The\n"
               "service has no request to delete a share: a share lives as long as its expiry\n"
               "policy says, and forgetting it here leaves it on the service.\n\n"
               "  -n N                 only the newest N\n"
               "  --check              ask the service about each listed share (four at a\n"
               "                       time): ready, expired or gone, the downloads so far\n"
               "                       and when it expires\n"
               "  --forget URL         drop a share (a URL or slug) from the record\n"
               "  --clear              empty the record\n"
               "  --complete           the recent slugs and URLs, newest first, one a line\n"
               "                       (what shell completion offers for get and status)\n"
               "  --json               the entries as one JSON document (see the manual)\n" +
               help;
    }
    // A page of its own with no options and no help line. The update command takes no arguments.
    if (command == "update") {
        return "usage: kevra update\n\n"
               "Compares this build's version with the one the service publishes and, when\n"
               "they differ, downloads the published installer over https and runs it with\n"
               "sudo.\n";
    }
    // Either flag gets the same page, which shows both usage lines.
    if (command == "--add-to-context-menu" || command == "--remove-from-context-menu") {
        return "usage: kevra --add-to-context-menu\n       kevra --remove-from-context-menu\n\n"
               "Installs, or removes, the right-click \"kevrashare Upload\" entry of the file\n"
               "managers (Nautilus, Nemo, Caja, Dolphin); it uploads the chosen file or\n"
               "folder in a terminal window.\n";
    }
    // Only this page lists "mode service"; the full usage text and command_usage_line("mode") do
    // not.
    if (command == "mode") {
        return "usage:\n  kevra mode\n  kevra mode get <wget|curl>\n  kevra mode put <wget|curl>\n"
               "  kevra mode hashcheck <on|off>\n"
               "  kevra mode archive <zip|7z|tar|tar.gzip|tar.zst|gzip|zstd> [level]\n"
               "  kevra mode service [URL|default]\n\n"
               "Shows the settings, or changes the tool for downloads or uploads, the hash\n"
               "verification, or how folders are packed. `mode service URL` chooses the\n"
               "sharing service once (https://, or http:// for this machine only), for every\n"
               "run and the right-click entry; PUBLIC_BASE_URL, when set, still wins;\n"
               "`mode service` shows which is in use and where it comes from, `default`\n"
               "forgets the choice.\n";
    }
    // "help", "" and any unknown word fall through to the full usage text.
    return cli_usage();
}

}  // namespace kevra
