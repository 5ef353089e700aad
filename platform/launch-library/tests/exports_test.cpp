// The shared library's dynamic symbols are its interface and nothing more: the
// classes and functions the interface headers mark VELMOR_KESTRUN_EXPORT.

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const char* const kHeaders[] = {"appid.h",  "application.h", "application-info.h", "application-instance.h",
                                "helper.h", "registry.h",    "type-tagger.h",      "velmor-kestrun.h"};

/// Every first match of pattern's group 1 in the interface headers.
std::set<std::string> declared(const std::regex& pattern)
{
    std::set<std::string> names;
    for (const char* header : kHeaders) {
        const std::string text = read_file(std::string(KESTRUN_INTERFACE_DIR "/velmor-kestrun/") + header);
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
            names.insert((*it)[1]);
    }
    return names;
}

}  // namespace

TEST(LibraryExports, OnlyTheInterfaceHeadersExports)
{
    // The namespace's exported classes and class templates (inline, so any
    // library's own), its functions, and the C functions.
    const std::set<std::string> classes =
        declared(std::regex(R"((?:(?:class|struct) VELMOR_KESTRUN_EXPORT|template <[^>]*>\s*class) (\w+))"));
    const std::set<std::string> functions =
        declared(std::regex(R"(VELMOR_KESTRUN_EXPORT [\w\s*]*?(\w+)[=!]*\()"));
    ASSERT_EQ(classes, (std::set<std::string>{"AppID", "Application", "Helper", "Registry", "TypeTagger"}));

    const RunResult r =
        run_program({"/usr/bin/nm", "-D", "--defined-only", "--demangle", KESTRUN_LIBRARY_FILE},
                    {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // A name of the namespace is exported when it is, or is inside, an exported
    // class, or is an exported function; Registry::Impl is the library's own.
    const std::regex qualified(R"(velmor::kestrun::(\w+)(::\w+)?)");
    const std::regex c_function(R"(velmor_kestrun_\w+)");
    std::set<std::string> unexpected;
    std::set<std::string> exported;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const std::string symbol = line.substr(std::min(line.size(), line.find(' ', line.find(' ') + 1) + 1));
        if (std::regex_match(symbol, c_function))
            (functions.count(symbol) ? exported : unexpected).insert(symbol);
        for (std::sregex_iterator it(symbol.begin(), symbol.end(), qualified), end; it != end; ++it) {
            const std::string outer = (*it)[1];
            const bool known = classes.count(outer) || functions.count(outer);
            if (known && (*it)[0] != "velmor::kestrun::Registry::Impl")
                exported.insert(outer);
            else
                unexpected.insert(symbol);
        }
    }
    EXPECT_EQ(unexpected, std::set<std::string>{}) << r.out;
    std::set<std::string> everything = classes;
    everything.insert(functions.begin(), functions.end());
    EXPECT_EQ(exported, everything) << r.out;
}
