// KOVA's own table: the JSON document address_table.h describes.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>
#include <QStringDecoder>
#include <optional>

#include "edit/address_table.h"
#include "edit/table_formats.h"

namespace kova::edit {

namespace {

constexpr char kFormatName[] = "kova-address-list";
constexpr int kVersion = 1;

struct TypeName {
    NumberType type;
    const char* name;
};

// The same English names in every build: a table moves between them.
constexpr TypeName kTypeNames[] = {
    {NumberType::Byte1, "1 Byte"},  {NumberType::Byte2, "2 Bytes"}, {NumberType::Byte4, "4 Bytes"},
    {NumberType::Byte8, "8 Bytes"}, {NumberType::Float, "Float"},   {NumberType::Double, "Double"},
};

std::optional<NumberType> TypeNamed(const QString& name) {
    for (const TypeName& entry : kTypeNames) {
        if (name == QLatin1String(entry.name)) {
            return entry.type;
        }
    }
    return std::nullopt;
}

QString NameOf(NumberType type) {
    for (const TypeName& entry : kTypeNames) {
        if (entry.type == type) {
            return QLatin1String(entry.name);
        }
    }
    return {};
}

// QString::fromUtf8 drops a byte-order mark at the start, and a description
// may begin with one.
QString FromUtf8(const std::string& text) {
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

// A flag that may be left out, false then; none when it is not a boolean.
std::optional<bool> OptionalFlag(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined()) {
        return false;
    }
    return value.isBool() ? std::optional(value.toBool()) : std::nullopt;
}

std::optional<TableEntry> ReadEntry(const QJsonValue& value) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    const QJsonValue description = object.value(QLatin1String("description"));
    const QJsonValue address = object.value(QLatin1String("address"));
    const QJsonValue type = object.value(QLatin1String("type"));
    const QJsonValue hold = object.value(QLatin1String("hold"));
    if (!description.isString() || !address.isString() || !type.isString() ||
        !(hold.isUndefined() || hold.isString())) {
        return std::nullopt;
    }
    const std::optional<NumberType> numberType = TypeNamed(type.toString());
    const std::optional<bool> isUnsigned = OptionalFlag(object, "unsigned");
    const std::optional<bool> bigEndian = OptionalFlag(object, "bigEndian");
    if (!numberType || !isUnsigned || !bigEndian) {
        return std::nullopt;
    }
    TableEntry entry{description.toString().toStdString(), address.toString().toStdString(),
                     Settled(NumberFormat{*numberType, *isUnsigned, *bigEndian}),
                     hold.toString().toStdString()};
    if (!EntryFits(entry)) {
        return std::nullopt;
    }
    return entry;
}

}  // namespace

TableRead ParseKovaTable(std::string_view json) {
    // Qt's parser refuses ill-formed UTF-8 and nesting beyond its limit.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(json.data(), static_cast<qsizetype>(json.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return {};
    }
    const QJsonObject root = document.object();
    const QJsonValue format = root.value(QLatin1String("format"));
    const QJsonValue version = root.value(QLatin1String("version"));
    const QJsonValue entries = root.value(QLatin1String("entries"));
    // Only version 1 is known: a later one may mean something else by the
    // same fields.
    if (format.toString() != QLatin1String(kFormatName) || !version.isDouble() ||
        version.toDouble() != kVersion || !entries.isArray()) {
        return {};
    }
    TableRead read;
    const QJsonArray list = entries.toArray();
    read.entries.reserve(static_cast<std::size_t>(list.size()));
    for (const QJsonValue& value : list) {
        std::optional<TableEntry> entry = ReadEntry(value);
        if (!entry) {
            return {};
        }
        read.entries.push_back(std::move(*entry));
    }
    read.valid = true;
    return read;
}

std::string FormatKovaTable(std::span<const TableEntry> entries) {
    QJsonArray list;
    for (const TableEntry& entry : entries) {
        const NumberFormat format = Settled(entry.format);
        QJsonObject object{
            {QLatin1String("description"), FromUtf8(entry.description)},
            {QLatin1String("address"), FromUtf8(entry.address)},
            {QLatin1String("type"), NameOf(format.type)},
            {QLatin1String("unsigned"), format.isUnsigned},
            {QLatin1String("bigEndian"), format.bigEndian},
        };
        if (!entry.hold.empty()) {
            object.insert(QLatin1String("hold"), FromUtf8(entry.hold));
        }
        list.append(object);
    }
    const QJsonObject root{
        {QLatin1String("format"), QLatin1String(kFormatName)},
        {QLatin1String("version"), kVersion},
        {QLatin1String("entries"), list},
    };
    std::string text = QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
    // Qt's reader drops U+FEFF at the start of a string given in UTF-8, and
    // keeps it given as an escape. It can stand only inside strings here.
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at)) {
        text.replace(at, kMark.size(), "\\uFEFF");
    }
    return text;
}

}  // namespace kova::edit
