// Cheat Engine tables read: the value entries of its number types, at any
// depth of groups. Nothing of a document type or an entity is followed, and
// scripts are only counted.
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QXmlStreamReader>
#include <optional>
#include <string>
#include <vector>

#include "core/address_expression.h"
#include "core/codecs.h"
#include "edit/table_formats.h"

namespace kova::edit {

namespace {

// Deeper groups are no table anyone made; refusing them bounds the names
// that go before each member's.
constexpr std::size_t kMaxGroupDepth = 128;
// A group's name goes before each of its members', so the names read can
// outgrow the file; a table whose names come to more is refused.
constexpr std::size_t kMaxNameBytes = 4 * kMaxTableBytes;
constexpr std::size_t kNoParent = ~std::size_t{0};

// What one <CheatEntry> says, as far as it matters here.
struct Fields {
    std::string description;
    std::string variableType;
    std::string customType;
    std::optional<std::string> address;
    std::vector<std::string> offsets;  // in the file's order: the last one applied first
    bool shownUnsigned = false;
    bool group = false;
    bool hasMembers = false;
};

// Each <CheatEntry> in the order it starts, so that an entry comes before
// its members, with the one it is a member of.
struct Record {
    std::size_t parent = kNoParent;
    std::string name;                 // the description without its quotes
    std::optional<TableEntry> entry;  // a value entry's, described at the end
};

// An open <CheatEntry>.
struct Frame {
    std::size_t record = 0;
    Fields fields;
};

enum class Context { Table, Entries, Entry, Offsets };

std::string Unquoted(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

std::optional<NumberFormat> FormatOf(const Fields& fields) {
    const std::string_view type = TrimBlanks(fields.variableType);
    const std::string_view custom = TrimBlanks(fields.customType);
    for (const CheatTypeName& name : kCheatTypeNames) {
        if (type == name.variableType && (!name.bigEndian || custom == name.customType)) {
            return Settled(NumberFormat{name.type, fields.shownUnsigned, name.bigEndian});
        }
    }
    return std::nullopt;
}

class CheatTableReader {
  public:
    explicit CheatTableReader(const QString& text) : reader_(text) {
        // A document type is refused where it starts, before anything it
        // declares is used; this bounds expansion all the same.
        reader_.setEntityExpansionLimit(64);
    }

    TableRead Read() {
        while (!reader_.atEnd()) {
            if (!Step(reader_.readNext())) {
                return {};
            }
        }
        if (reader_.hasError() || !sawTable_) {
            return {};
        }
        return Entries();
    }

  private:
    bool Step(QXmlStreamReader::TokenType token) {
        switch (token) {
            case QXmlStreamReader::Invalid:
            case QXmlStreamReader::DTD:
            case QXmlStreamReader::EntityReference:
                return false;
            case QXmlStreamReader::StartElement:
                return Start();
            case QXmlStreamReader::EndElement:
                return End();
            default:
                // The declaration, text between elements, comments and
                // processing instructions: nothing here acts on them.
                return true;
        }
    }

    bool Start() {
        const QStringView name = reader_.name();
        if (open_.empty()) {
            if (name != u"CheatTable" || sawTable_) {
                return false;
            }
            sawTable_ = true;
            open_.push_back(Context::Table);
            return true;
        }
        switch (open_.back()) {
            case Context::Table:
                if (name == u"CheatEntries") {
                    open_.push_back(Context::Entries);
                    return true;
                }
                break;
            case Context::Entries:
                if (name == u"CheatEntry") {
                    return OpenEntry();
                }
                break;
            case Context::Entry:
                return EntryField(name);
            case Context::Offsets:
                if (name == u"Offset") {
                    std::vector<std::string>& offsets = frames_.back().fields.offsets;
                    if (offsets.size() >= kMaxPointerLevels) {
                        return false;
                    }
                    offsets.push_back(Text());
                    return !reader_.hasError();
                }
                break;
        }
        reader_.skipCurrentElement();
        return !reader_.hasError();
    }

    bool OpenEntry() {
        if (frames_.size() >= kMaxGroupDepth) {
            return false;
        }
        std::size_t parent = kNoParent;
        if (!frames_.empty()) {
            parent = frames_.back().record;
            frames_.back().fields.hasMembers = true;
        }
        records_.push_back(Record{parent, {}, {}});
        frames_.push_back(Frame{records_.size() - 1, {}});
        open_.push_back(Context::Entry);
        return true;
    }

    bool EntryField(QStringView name) {
        Fields& fields = frames_.back().fields;
        if (name == u"Description") {
            fields.description = Text();
        } else if (name == u"VariableType") {
            fields.variableType = Text();
        } else if (name == u"CustomType") {
            fields.customType = Text();
        } else if (name == u"Address") {
            fields.address = Text();
        } else if (name == u"ShowAsSigned") {
            fields.shownUnsigned = TrimBlanks(Text()) == "0";
        } else if (name == u"GroupHeader") {
            fields.group = TrimBlanks(Text()) == "1";
        } else if (name == u"Offsets") {
            open_.push_back(Context::Offsets);
        } else if (name == u"CheatEntries") {
            open_.push_back(Context::Entries);
        } else {
            reader_.skipCurrentElement();
        }
        return !reader_.hasError();
    }

    std::string Text() {
        return reader_.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement).toStdString();
    }

    bool End() {
        if (open_.empty()) {
            return false;
        }
        const Context closed = open_.back();
        open_.pop_back();
        if (closed != Context::Entry) {
            return true;
        }
        const bool read = Finish(frames_.back());
        frames_.pop_back();
        return read;
    }

    bool Finish(const Frame& frame) {
        const Fields& fields = frame.fields;
        Record& record = records_[frame.record];
        record.name = Unquoted(fields.description);
        if (fields.group) {
            return true;
        }
        const std::optional<NumberFormat> format = FormatOf(fields);
        if (format && fields.address) {
            std::optional<std::string> address =
                JoinCheatAddress(CheatAddress{*fields.address, fields.offsets});
            if (!address) {
                return false;
            }
            record.entry = TableEntry{{}, std::move(*address), *format, {}};
            return true;
        }
        // An entry of no kind that only holds others is a group without
        // the flag; anything else is of a kind not read here.
        if (fields.variableType.empty() && !fields.address && fields.hasMembers) {
            return true;
        }
        ++skipped_;
        return true;
    }

    // The value entries, each described as "Group / ... / Member".
    TableRead Entries() {
        TableRead read;
        std::size_t names = 0;
        std::vector<const std::string*> groups;
        for (Record& record : records_) {
            if (!record.entry) {
                continue;
            }
            groups.clear();
            std::size_t length = record.name.size();
            for (std::size_t at = record.parent; at != kNoParent; at = records_[at].parent) {
                if (!records_[at].name.empty()) {
                    groups.push_back(&records_[at].name);
                    length += records_[at].name.size() + 3;
                }
            }
            names += length;
            if (names > kMaxNameBytes) {
                return {};
            }
            std::string& description = record.entry->description;
            description.reserve(length);
            for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
                description += **group;
                description += " / ";
            }
            description += record.name;
            read.entries.push_back(std::move(*record.entry));
        }
        read.skipped = skipped_;
        read.valid = true;
        return read;
    }

    QXmlStreamReader reader_;
    bool sawTable_ = false;
    std::vector<Context> open_;
    std::vector<Frame> frames_;
    std::vector<Record> records_;
    std::size_t skipped_ = 0;
};

}  // namespace

TableRead ParseCheatTable(std::string_view xml) {
    // Decoded here as UTF-8, whatever the declaration says: ill-formed
    // bytes refuse the table rather than turn into replacement characters.
    QStringDecoder decoder(QStringConverter::Utf8);
    const QString text = decoder(QByteArrayView(xml.data(), static_cast<qsizetype>(xml.size())));
    if (decoder.hasError()) {
        return {};
    }
    return CheatTableReader(text).Read();
}

}  // namespace kova::edit
