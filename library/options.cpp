// The one file of the tool built with exceptions (CLI11 reports every parse error by throwing):
// they are all caught here and become a ParseResult.
#include <CLI/CLI.hpp>

#include "library/options.h"

namespace varnok {

const char* const kLibraryShortUsage =
    "Usage: varnok --check PATH...\n"
    "       varnok --into DIR PATH...\n"
    "       varnok --in-place PATH...\n"
    "Options: --jobs N  --json  --quiet  --keep-times  --help  --version\n";

const char* const kLibraryFullUsage =
    "Usage: varnok IN.m4a                  list the atoms of one file; change nothing\n"
    "       varnok IN.m4a OUT.m4a          write a copy of one file without its purchase data\n"
    "       varnok --check PATH...         report which files carry purchase data; change "
    "nothing\n"
    "       varnok --into DIR PATH...      write scrubbed copies into DIR, keeping the folder\n"
    "                                      structure; copies made already are up to date\n"
    "       varnok --in-place PATH...      turn the purchase data of each file into free\n"
    "                                      space of the same size, in the file itself\n"
    "\n"
    "A PATH is a file or a folder. Folders are walked through their subfolders (symbolic links\n"
    "to folders are not followed) and every file named *.m4a, *.m4p, *.m4b, *.mp4 or *.m4v in\n"
    "any letter case is taken; a file named as a PATH is taken whatever its name. Only an\n"
    "argument list that starts with \"--\" is read this way: a file named like an option is\n"
    "given as ./--name.\n"
    "\n"
    "Options:\n"
    "  --jobs N    convert N files at once, N from 1 to 4096 (default: one per processor;\n"
    "              no more are started than files, nor than 4 per processor)\n"
    "  --json      one JSON object per file and a last summary object\n"
    "  --quiet     print only the files that need a look, and the summary\n"
    "  --keep-times\n"
    "              with --in-place: give each patched file its access and modification\n"
    "              times back (a sync or backup that compares size and time then skips it)\n"
    "  --help      print this text\n"
    "  --version   print the version\n"
    "\n"
    "Exit status: 0 when every file taken is free of purchase data at the end, 1 when some\n"
    "file still carries it or was refused or failed (or was scrubbed in place without its\n"
    "times or permission bits put back), 2 for a usage error, a run that could not start or\n"
    "a report that could not be written, 130 when interrupted by Ctrl+C.\n";

ParseResult parseLibraryArguments(int argc, char** argv) {
  ParseResult result;
  LibraryOptions& options = result.options;
  bool check = false;
  bool inPlace = false;
  bool help = false;
  bool version = false;
  bool into = false;
  try {
    CLI::App app{"varnok"};
    app.set_help_flag();  // --help prints the tool's own text
    app.add_flag("--help", help);
    app.add_flag("--version", version);
    CLI::Option* checkOption = app.add_flag("--check", check);
    CLI::Option* intoOption = app.add_option("--into", options.into)->type_name("DIR");
    CLI::Option* inPlaceOption = app.add_flag("--in-place", inPlace);
    checkOption->excludes(intoOption)->excludes(inPlaceOption);
    intoOption->excludes(inPlaceOption);
    app.add_option("--jobs", options.jobs)->type_name("N")->check(CLI::Range(1u, 4096u));
    app.add_flag("--json", options.json);
    app.add_flag("--quiet", options.quiet);
    app.add_flag("--keep-times", options.keepTimes);
    app.add_option("PATH", options.paths);
    app.parse(argc, argv);
    into = intoOption->count() > 0;
  } catch (const CLI::Error& error) {
    result.message = error.what();
    return result;
  } catch (...) {
    result.message = "the arguments cannot be read";
    return result;
  }

  if (help) {
    result.outcome = ParseOutcome::help;
    return result;
  }
  if (version) {
    result.outcome = ParseOutcome::version;
    return result;
  }
  if (into && options.into.empty()) {
    result.message = "--into: DIR is empty";
    return result;
  }
  if (!check && !into && !inPlace) {
    result.message = "choose one of --check, --into DIR and --in-place";
    return result;
  }
  if (options.keepTimes && !inPlace) {
    result.message = "--keep-times: only with --in-place";
    return result;
  }
  if (options.paths.empty()) {
    result.message = "no PATH given";
    return result;
  }
  options.mode = check ? LibraryMode::check : into ? LibraryMode::into : LibraryMode::inPlace;
  result.outcome = ParseOutcome::run;
  return result;
}

}  // namespace varnok
