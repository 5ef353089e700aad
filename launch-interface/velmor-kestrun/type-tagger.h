#pragma once

#include <ostream>
#include <utility>

namespace velmor {
namespace kestrun {

/// A value of type T made a type of its own by Tag, so that, say, a helper type
/// and a URL, both strings, cannot be passed one for the other.
template <typename Tag, typename T>
class TypeTagger {
public:
    /// Wraps a value-initialised T.
    TypeTagger() = default;
    explicit TypeTagger(T value) : value_(std::move(value)) {}

    const T& value() const { return value_; }
    /// The wrapped value, wherever a T is expected.
    operator const T&() const { return value_; }

    bool operator==(const TypeTagger& other) const { return value_ == other.value_; }
    bool operator!=(const TypeTagger& other) const { return value_ != other.value_; }

private:
    T value_{};
};

/// Writes the wrapped value: a tagged value prints as the value it wraps.
template <typename Tag, typename T>
std::ostream& operator<<(std::ostream& out, const TypeTagger<Tag, T>& tagged)
{
    return out << tagged.value();
}

}  // namespace kestrun
}  // namespace velmor
