// app-info: prints the metadata the launch library holds for one application.

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include <velmor-kestrun/application-info.h>

#include "lookup-frame.h"
#include "run-tool.h"

using velmor::kestrun::AppID;
using velmor::kestrun::Application;

// The value is an argument, so it is fetched before the label is written: a
// field that cannot be read leaves no half-written line behind.
template <typename Value>
static void print_line(const char* label, const Value& value)
{
    std::cout << label << value << std::endl;
}

static int print_info(const std::shared_ptr<Application>& app, const AppID& appid)
{
    try {
        const auto info = app->info();
        // Like an empty Application handle: nothing to read is a failure to read.
        if (!info)
            throw std::runtime_error("Info object is nullptr");
        print_line("Name:             ", info->name());
        print_line("Description:      ", info->description());
        print_line("Icon Path:        ", info->iconPath());
        std::cout << "Splash:           " << std::endl;
        // splash() and orientations() are asked once per line, not kept: the
        // library sees each line's own call, made before its label is written.
        print_line("  Title:          ", info->splash().title);
        print_line("  Image:          ", info->splash().image);
        print_line("  BG Color:       ", info->splash().backgroundColor);
        print_line("  Header Color:   ", info->splash().headerColor);
        print_line("  Footer Color:   ", info->splash().footerColor);
        print_line("  Show Header:    ", info->splash().showHeader);
        std::cout << "Orientations:     " << std::endl;
        print_line("  Portrait:       ", info->orientations().portrait);
        print_line("  Landscape:      ", info->orientations().landscape);
        print_line("  Inv Portrait:   ", info->orientations().invertedPortrait);
        print_line("  Inv Landscape:  ", info->orientations().invertedLandscape);
        print_line("Rotates:          ", info->rotatesWindow());
        print_line("Velmor Lifecycle: ", info->lifecycle());
    } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        const std::string id = appid;
        std::cerr << "Unable to parse Application info for application '" << id << "': " << what << std::endl;
        // exit rather than return: the Application handle the frame holds is
        // never released, and its release would be a call the library sees.
        exit(1);
    }
    return 0;
}

int main(int argc, char* argv[])
{
    return run_tool(argv[0], [&] { return run_lookup_frame(argc, argv, app_info_variant, print_info); });
}
