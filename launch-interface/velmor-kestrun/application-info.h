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
    /// Tag of the display name.
    struct NameTag;
    /// Tag of the one-line description.
    struct DescriptionTag;
    /// Tag of the icon path.
    struct IconPathTag;
    /// Tag of the generic name.
    struct GenericNameTag;
    /// Tag of the terminal flag.
    struct TerminalTag;
    /// Tag of the window-rotation flag.
    struct RotatesWindowTag;
    /// Tag of the lifecycle flag.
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
        /// Tag of the splash title.
        struct TitleTag;
        /// Tag of the splash image.
        struct ImageTag;
        /// Tag of a splash colour.
        struct ColorTag;
        /// Tag of the show-header flag.
        struct ShowHeaderTag;

        /// Text shown on the splash screen.
        typedef TypeTagger<TitleTag, std::string> Title;
        /// Path of the image shown on the splash screen.
        typedef TypeTagger<ImageTag, std::string> Image;
        /// A colour as the entry gives it ("#rrggbb").
        typedef TypeTagger<ColorTag, std::string> Color;
        /// True when the splash screen shows a header.
        typedef TypeTagger<ShowHeaderTag, bool> ShowHeader;

        /// The title.
        Title title;
        /// The image.
        Image image;
        /// The background colour.
        Color backgroundColor;
        /// The header colour.
        Color headerColor;
        /// The footer colour.
        Color footerColor;
        /// Whether a header is shown.
        ShowHeader showHeader;
    };

    /// The screen orientations that the application supports.
    struct Orientations {
        /// Upright portrait.
        bool portrait = false;
        /// Landscape, turned left.
        bool landscape = false;
        /// Portrait, upside down.
        bool invertedPortrait = false;
        /// Landscape, turned right.
        bool invertedLandscape = false;
    };

    /// Releases the metadata.
    virtual ~Info() = default;

    /// The menu categories the application is listed under.
    virtual const std::vector<std::string>& categories() = 0;
    /// Words that find the application in a search.
    virtual const std::vector<std::string>& keywords() = 0;
    /// The name shown to the user.
    virtual const Name& name() = 0;
    /// The one-line description.
    virtual const Description& description() = 0;
    /// The icon.
    virtual const IconPath& iconPath() = 0;
    /// The generic name.
    virtual const GenericName& genericName() = 0;
    /// The MIME types the application opens.
    virtual const std::vector<std::string>& mimeTypes() = 0;
    /// Whether the application runs in a terminal.
    virtual Terminal terminal() = 0;
    /// The splash-screen settings.
    virtual Splash splash() = 0;
    /// The supported orientations.
    virtual Orientations orientations() = 0;
    /// Whether the window rotates with the screen.
    virtual RotatesWindow rotatesWindow() = 0;
    /// Whether the application follows the session lifecycle.
    virtual Lifecycle lifecycle() = 0;
};

}  // namespace kestrun
}  // namespace velmor
