#pragma once

#include "common/TextConvert.h"
#include "settings/IniFile.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace keyvane {

// How the values of a section read.
enum class SettingsStyle {
    // The platform's profile rules ([SysOption], [DoorlockOption]): an
    // integer may have blanks, a sign or a "$"; a value that does not
    // convert reads as its default without a word; an empty text is a text;
    // a text is read up to 2047 characters. A value out of its range stops
    // start-up, through the start-up check.
    Profile,
    // [FiasOption], [HttpOption]: a value is read whole, an empty one is the
    // default, and one that does not read is refused by the section's
    // reader, which stops start-up.
    Strict,
};

// A value of a section that does not serve as written.
struct SettingsProblem {
    enum class Kind {
        // A zero byte in the value: read up to it, it would be another value.
        ZeroByte,
        // The value does not read as its kind (in a strict section, a number
        // outside its range too); in a profile section it reads as the
        // default and start-up goes on.
        Unread,
        // A profile number outside its range: taken as it reads, it stops
        // start-up.
        OutOfRange,
        // In a profile section, a value that does not read of a key that
        // must not fall back to its default without a word: it stops
        // start-up.
        Refused,
        // A value that reads but does not go with another key's.
        Conflict,
    };
    Kind What = Kind::Unread;
    std::string Key;
    std::string Value; // as the message shows it: control bytes written out
    // "The setting HotelID=99999999 in …/Option.ini is invalid: HotelID is a
    // number from 0 to 65535." (profile), "The setting ListenPort=0 in
    // [FiasOption] of …/Option.ini is invalid: a port is a number from 1 to
    // 65535." (strict).
    std::string Message;
};

struct SettingsRange {
    std::int64_t Least, Most;
};

// What the start-up check and the dialogs need of a section of Option.ini:
// its name, its style, each key it declares with its range, and the
// problems of its values in a file.
class SettingsDeclaration {
  public:
    virtual ~SettingsDeclaration() = default;
    SettingsDeclaration(const SettingsDeclaration&) = delete;
    SettingsDeclaration& operator=(const SettingsDeclaration&) = delete;

    const std::string& Name() const { return name_; }
    SettingsStyle Style() const { return style_; }
    // Whether `key` is declared (names match without regard to case).
    bool Declares(std::string_view key) const;
    // The rule that `value` breaks for `key`'s range ("HotelID is a number
    // from 0 to 65535"), or empty when it keeps it or the key has none.
    std::string RangeProblem(std::string_view key, std::int64_t value) const;

    // Every problem of this section's values in `ini`, in the keys' order.
    virtual std::vector<SettingsProblem> Problems(const IniFile& ini) const = 0;

  protected:
    struct Declared {
        std::string Key;
        std::optional<SettingsRange> Within;
        std::string RangeRule;
    };
    SettingsDeclaration(std::string name, SettingsStyle style, std::vector<Declared> keys);

    // The key's text as the style takes it: nothing when the key is absent
    // or, in a strict section, empty.
    std::optional<std::string> ValueText(const IniFile& ini, std::string_view key,
                                         bool whole) const;
    SettingsProblem Problem(const IniFile& ini, SettingsProblem::Kind what, std::string_view key,
                            std::string shown, std::string_view rule) const;
    static std::string NumberRule(std::string_view key, SettingsRange range);

  private:
    std::string name_;
    SettingsStyle style_;
    std::vector<Declared> keys_;
};

// A section of Option.ini declared key by key, each bound to a field of
// `Into`: reading the section fills the fields and gives the problems.
// Keys are read in their order (a key's reader may look at the fields of
// the keys before it); a key without a value takes its declared default,
// or, declaring none, keeps what the field holds (the struct's own
// initializer). Conditions between keys are weighed once every key is read,
// for the values that read.
template <class Into> class SettingsSection final : public SettingsDeclaration {
    // The type a field holds: an atomic's or an optional's value.
    template <class Field> struct Unwrapped { using Type = Field; };
    template <class T> struct Unwrapped<std::atomic<T>> { using Type = T; };
    template <class T> struct Unwrapped<std::optional<T>> { using Type = T; };
    template <class Field> using StoredAs = typename Unwrapped<Field>::Type;

    struct Refusal {
        SettingsProblem::Kind What;
        std::string Rule;
        std::optional<std::string> Shown; // the value as read, when not the text
    };

    template <class Field, class Value>
    static void Store(Into& into, Field Into::*field, Value value) {
        into.*field = static_cast<StoredAs<Field>>(std::move(value));
    }

  public:
    // The rule that a text breaks, or empty when it serves.
    using Check = std::function<std::string(std::string_view text)>;
    // Reads a text into the target itself: the rule it breaks, or empty.
    using Reader = std::function<std::string(std::string_view text, Into& into)>;

    class Key {
      public:
        // Refuses the key's value with `rule` when `when` holds of the whole
        // section once read ("PmsAddress is set as well").
        Key RefusedWhen(std::function<bool(const Into&)> when, std::string rule) && {
            conditions_.push_back({std::move(when), std::move(rule)});
            return std::move(*this);
        }
        // The text of a value that does not read goes to `field` (nothing
        // when it reads or is absent), for a reader that refuses it itself.
        Key KeepingUnread(std::optional<std::string> Into::*field) && {
            keepUnread_ = [field](Into& into, std::optional<std::string> text) {
                into.*field = std::move(text);
            };
            return std::move(*this);
        }

        // A value that does not read stops start-up instead of reading as
        // the default (a profile section's rule).
        Key StoppingWhenUnread() && {
            unreadStops_ = true;
            return std::move(*this);
        }

      private:
        friend class SettingsSection;
        struct Condition {
            std::function<bool(const Into&)> When;
            std::string Rule;
        };
        std::string name_;
        bool whole_ = false;
        std::optional<SettingsRange> within_;
        std::string rangeRule_;
        std::function<void(Into&)> setDefault_;
        std::function<std::optional<Refusal>(std::string_view, Into&)> read_;
        std::function<void(Into&, std::optional<std::string>)> keepUnread_;
        std::vector<Condition> conditions_;
        bool unreadStops_ = false;
    };

    // `scratch` makes a target for Problems where `Into` has no default
    // constructor.
    SettingsSection(std::string name, SettingsStyle style, std::vector<Key> keys,
                    std::function<std::unique_ptr<Into>()> scratch = {})
        : SettingsDeclaration(std::move(name), style, DeclaredOf(keys)), keys_(std::move(keys)),
          scratch_(std::move(scratch)) {}

    // An integer by the profile rule, taken as it reads; outside `within`
    // it is a problem that stops start-up.
    template <class Field, class Default>
    static Key Integer(std::string name, Field Into::*field, Default def,
                       std::optional<SettingsRange> within = std::nullopt) {
        Key key = Bound(std::move(name), field, std::optional<Default>(std::move(def)));
        key.within_ = within;
        if (within)
            key.rangeRule_ = NumberRule(key.name_, *within);
        key.read_ = [field, within, rule = key.rangeRule_](std::string_view text,
                                                           Into& into) -> std::optional<Refusal> {
            const auto value = TryStrToInt(text);
            if (!value)
                return Refusal{SettingsProblem::Kind::Unread, "not a number", std::nullopt};
            Store(into, field, *value);
            if (within && (*value < within->Least || *value > within->Most))
                return Refusal{SettingsProblem::Kind::OutOfRange, rule, std::to_string(*value)};
            return std::nullopt;
        };
        return key;
    }

    // A flag: an integer by the profile rule, true when it is not 0.
    template <class Field> static Key Flag(std::string name, Field Into::*field, bool def) {
        Key key = Bound(std::move(name), field, std::optional<bool>(def));
        key.read_ = [field, def](std::string_view text, Into& into) -> std::optional<Refusal> {
            const auto value = TryStrToInt(text);
            Store(into, field, value ? *value != 0 : def);
            if (!value)
                return Refusal{SettingsProblem::Kind::Unread, "a flag is 0 (off) or 1 (on)",
                               std::nullopt};
            return std::nullopt;
        };
        return key;
    }

    // A text as written; in a profile section up to 2047 characters.
    template <class Field>
    static Key Text(std::string name, Field Into::*field,
                    std::optional<std::string> def = std::nullopt) {
        return TextKey(std::move(name), field, std::move(def), false);
    }
    // A text read whole in either style: a list cut short could mean more
    // than was written.
    template <class Field>
    static Key WholeText(std::string name, Field Into::*field,
                         std::optional<std::string> def = std::nullopt) {
        return TextKey(std::move(name), field, std::move(def), true);
    }

    // Decimal digits only, within `range`; `rule` says so ("a port is a
    // number from 1 to 65535").
    template <class Field>
    static Key Number(std::string name, Field Into::*field, SettingsRange range, std::string rule) {
        Key key = Bound(std::move(name), field, std::optional<StoredAs<Field>>());
        key.within_ = range;
        key.rangeRule_ = rule;
        key.read_ = [field, range, rule = std::move(rule)](std::string_view text,
                                                           Into& into) -> std::optional<Refusal> {
            const auto value = ReadDecimalIn(text, range.Least, range.Most);
            if (!value)
                return Refusal{SettingsProblem::Kind::Unread, rule, std::nullopt};
            Store(into, field, *value);
            return std::nullopt;
        };
        return key;
    }

    // A text that `parse` reads (an address, a time of day, a list), or
    // refuses with `rule`.
    template <class Field, class Parse>
    static Key Parsed(std::string name, Field Into::*field, Parse parse, std::string rule) {
        Key key = Bound(std::move(name), field, std::optional<StoredAs<Field>>());
        key.read_ = [field, parse = std::move(parse), rule = std::move(rule)](
                        std::string_view text, Into& into) -> std::optional<Refusal> {
            auto value = parse(text);
            if (!value)
                return Refusal{SettingsProblem::Kind::Unread, rule, std::nullopt};
            Store(into, field, std::move(*value));
            return std::nullopt;
        };
        return key;
    }

    // One of `choices`, matched without regard to case.
    template <class Field>
    static Key Choice(std::string name, Field Into::*field,
                      std::vector<std::pair<std::string, StoredAs<Field>>> choices,
                      std::string rule) {
        return Parsed(
            std::move(name), field,
            [choices =
                 std::move(choices)](std::string_view text) -> std::optional<StoredAs<Field>> {
                for (const auto& [word, value] : choices)
                    if (IniFile::SameName(word, text))
                        return value;
                return std::nullopt;
            },
            std::move(rule));
    }

    // A text that `check` takes as it is, or refuses with the rule it gives.
    template <class Field> static Key Checked(std::string name, Field Into::*field, Check check) {
        Key key = Bound(std::move(name), field, std::optional<StoredAs<Field>>());
        key.read_ = [field, check = std::move(check)](std::string_view text,
                                                      Into& into) -> std::optional<Refusal> {
            if (std::string rule = check(text); !rule.empty())
                return Refusal{SettingsProblem::Kind::Unread, std::move(rule), std::nullopt};
            Store(into, field, std::string(text));
            return std::nullopt;
        };
        return key;
    }

    // A value that `read` puts into the target itself, seeing the keys
    // read before it.
    static Key Custom(std::string name, Reader read) {
        Key key;
        key.name_ = std::move(name);
        key.read_ = [read = std::move(read)](std::string_view text,
                                             Into& into) -> std::optional<Refusal> {
            if (std::string rule = read(text, into); !rule.empty())
                return Refusal{SettingsProblem::Kind::Unread, std::move(rule), std::nullopt};
            return std::nullopt;
        };
        return key;
    }

    // Fills `into` from the section in `ini`; the problems in the keys' order.
    std::vector<SettingsProblem> ReadInto(const IniFile& ini, Into& into) const {
        std::vector<std::pair<std::size_t, SettingsProblem>> found;
        std::vector<std::optional<std::string>> served(keys_.size());
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            const Key& key = keys_[i];
            if (key.setDefault_)
                key.setDefault_(into);
            const std::optional<std::string> text = ValueText(ini, key.name_, key.whole_);
            std::optional<std::string> unread;
            if (text) {
                bool clean = true;
                if (text->find('\0') != std::string::npos) {
                    found.emplace_back(i, Problem(ini, SettingsProblem::Kind::ZeroByte, key.name_,
                                                  ShowControlBytes(*text), "it holds a zero byte"));
                    clean = false;
                }
                if (auto refusal = key.read_(*text, into)) {
                    if (refusal->What == SettingsProblem::Kind::Unread && key.unreadStops_)
                        refusal->What = SettingsProblem::Kind::Refused;
                    if (refusal->What == SettingsProblem::Kind::Unread)
                        unread = text;
                    found.emplace_back(i, Problem(ini, refusal->What, key.name_,
                                                  refusal->Shown.value_or(ShowControlBytes(*text)),
                                                  refusal->Rule));
                    clean = false;
                }
                if (clean)
                    served[i] = text;
            }
            if (key.keepUnread_)
                key.keepUnread_(into, std::move(unread));
        }
        for (std::size_t i = 0; i < keys_.size(); ++i)
            if (served[i])
                for (const auto& condition : keys_[i].conditions_)
                    if (condition.When(into))
                        found.emplace_back(i, Problem(ini, SettingsProblem::Kind::Conflict,
                                                      keys_[i].name_, ShowControlBytes(*served[i]),
                                                      condition.Rule));
        std::stable_sort(found.begin(), found.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<SettingsProblem> problems;
        for (auto& [index, problem] : found)
            problems.push_back(std::move(problem));
        return problems;
    }

    std::vector<SettingsProblem> Problems(const IniFile& ini) const override {
        std::unique_ptr<Into> scratch;
        if constexpr (std::is_default_constructible_v<Into>)
            scratch = std::make_unique<Into>();
        else
            scratch = scratch_();
        return ReadInto(ini, *scratch);
    }

  private:
    // A key bound to `field`, with the default, if any, that a key without
    // a value takes.
    template <class Field, class Default>
    static Key Bound(std::string name, Field Into::*field, std::optional<Default> def) {
        Key key;
        key.name_ = std::move(name);
        if (def)
            key.setDefault_ = [field, value = std::move(*def)](Into& into) { into.*field = value; };
        return key;
    }

    template <class Field>
    static Key TextKey(std::string name, Field Into::*field, std::optional<std::string> def,
                       bool whole) {
        Key key = Bound(std::move(name), field, std::move(def));
        key.whole_ = whole;
        key.read_ = [field](std::string_view text, Into& into) -> std::optional<Refusal> {
            Store(into, field, std::string(text));
            return std::nullopt;
        };
        return key;
    }

    static std::vector<Declared> DeclaredOf(const std::vector<Key>& keys) {
        std::vector<Declared> declared;
        for (const Key& key : keys)
            declared.push_back({key.name_, key.within_, key.rangeRule_});
        return declared;
    }

    std::vector<Key> keys_;
    std::function<std::unique_ptr<Into>()> scratch_;
};

} // namespace keyvane
