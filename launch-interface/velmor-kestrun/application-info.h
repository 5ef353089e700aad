#pragma once

#include <string>
#include <vector>

#include <velmor-kestrun/application.h>
#include <velmor-kestrun/type-tagger.h>

namespace velmor {
namespace kestrun {

/// An application's metadata: what its desktop entry says about it.
class VELMOR_KESTRUN_EXPORT Application::Info {
public:
    struct NameTag;
    struct DescriptionTag;
    struct IconPathTag;
    struct GenericNameTag;
    struct TerminalTag;
    struct RotatesWindowTag;
    struct LifecycleTag;

    /// The name shown to the user.
    typedef TypeTagger<NameTag, std::string> Name;
    /// A one-line description.
    typedef TypeTagger<DescriptionTag, std::string> Description;
    /// The icon: a file path or an icon-theme name.
    typedef TypeTagger<IconPathTag, std::string> IconPath;
    /// What kind of application this is ("Web Browser").
    typedef TypeTagger<GenericNameTag, std::string> GenericName;
    /// True when the application runs in a terminal.
    typedef TypeTagger<TerminalTag, bool> Terminal;
    /// True when the application rotates its window with the screen.
    typedef TypeTagger<RotatesWindowTag, bool> RotatesWindow;
    /// True when the application follows the session's suspend-and-resume lifecycle.
    typedef TypeTagger<LifecycleTag, bool> Lifecycle;

    /// The screen shown while the application starts.
    struct Splash {
        struct TitleTag;
        struct ImageTag;
        struct ColorTag;
        struct ShowHeaderTag;

        /// Text shown on the splash screen.
        typedef TypeTagger<TitleTag, std::string> Title;
        /// Path of the image shown on the splash screen.
        typedef TypeTagger<ImageTag, std::string> Image;
        /// A colour as the entry gives it ("#rrggbb").
        typedef TypeTagger<ColorTag, std::string> Color;
        typedef TypeTagger<ShowHeaderTag, bool> ShowHeader;

        Title title;
        Image image;
        Color backgroundColor;
        Color headerColor;
        Color footerColor;
        ShowHeader showHeader;
    };

    /// The screen orientations that the application supports.
    struct Orientations {
        bool portrait = false;
        /// Landscape, turned left.
        bool landscape = false;
        bool invertedPortrait = false;
        /// Landscape, turned right.
        bool invertedLandscape = false;
    };

    virtual ~Info() = default;

    /// The menu categories the application is listed under.
    virtual const std::vector<std::string>& categories() = 0;
    /// Words that find the application in a search.
    virtual const std::vector<std::string>& keywords() = 0;
    virtual const Name& name() = 0;
    virtual const Description& description() = 0;
    virtual const IconPath& iconPath() = 0;
    virtual const GenericName& genericName() = 0;
    /// The MIME types the application opens.
    virtual const std::vector<std::string>& mimeTypes() = 0;
    virtual Terminal terminal() = 0;
    virtual Splash splash() = 0;
    virtual Orientations orientations() = 0;
    virtual RotatesWindow rotatesWindow() = 0;
    virtual Lifecycle lifecycle() = 0;
};

}  // namespace kestrun
}  // namespace velmor
