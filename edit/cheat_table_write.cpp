// Cheat Engine tables written: one value entry for each entry, in the form
// that tool saves them.
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QXmlStreamWriter>
#include <string>

#include "edit/address_table.h"
#include "edit/table_formats.h"

namespace kova::edit {

namespace {

// The text as XML 1.0 can carry it: the control characters it has no room
// for, U+FFFE and U+FFFF become U+FFFD (Qt's writer would drop them). A
// byte-order mark at the start is kept, which QString::fromUtf8 would drop.
QString XmlText(const std::string& utf8) {
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
    for (QChar& c : text) {
        const char16_t unit = c.unicode();
        if ((unit < 0x20 && unit != u'\t' && unit != u'\n' && unit != u'\r') || unit == 0xFFFE ||
            unit == 0xFFFF) {
            c = QChar(0xFFFD);
        }
    }
    return text;
}

// An element of text. A carriage return goes as a character reference,
// which a reader keeps where it turns a raw one into a line feed.
void WriteText(QXmlStreamWriter& writer, const char* name, const std::string& utf8) {
    const QString text = XmlText(utf8);
    writer.writeStartElement(QLatin1String(name));
    qsizetype from = 0;
    for (qsizetype at = text.indexOf(u'\r'); at >= 0; at = text.indexOf(u'\r', from)) {
        writer.writeCharacters(text.mid(from, at - from));
        writer.writeEntityReference(QStringLiteral("#13"));
        from = at + 1;
    }
    writer.writeCharacters(text.mid(from));
    writer.writeEndElement();
}

const CheatTypeName& NameOf(const NumberFormat& format) {
    for (const CheatTypeName& name : kCheatTypeNames) {
        if (name.type == format.type && name.bigEndian == format.bigEndian) {
            return name;
        }
    }
    return kCheatTypeNames[0];  // not reached: every settled format has a name
}

}  // namespace

std::string FormatCheatTable(std::span<const TableEntry> entries) {
    QString text;
    QXmlStreamWriter writer(&text);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    writer.writeStartElement(QStringLiteral("CheatTable"));
    writer.writeAttribute(QStringLiteral("CheatEngineTableVersion"), QStringLiteral("42"));
    writer.writeStartElement(QStringLiteral("CheatEntries"));
    for (std::size_t id = 0; id < entries.size(); ++id) {
        const TableEntry& entry = entries[id];
        const NumberFormat format = Settled(entry.format);
        writer.writeStartElement(QStringLiteral("CheatEntry"));
        writer.writeTextElement(QStringLiteral("ID"), QString::number(id));
        WriteText(writer, "Description", "\"" + entry.description + "\"");
        if (format.isUnsigned) {
            writer.writeTextElement(QStringLiteral("ShowAsSigned"), QStringLiteral("0"));
        }
        const CheatTypeName& name = NameOf(format);
        writer.writeTextElement(QStringLiteral("VariableType"), QLatin1String(name.variableType));
        if (*name.customType != '\0') {
            writer.writeTextElement(QStringLiteral("CustomType"), QLatin1String(name.customType));
        }
        const CheatAddress address = SplitCheatAddress(entry.address);
        WriteText(writer, "Address", address.base);
        if (!address.offsets.empty()) {
            writer.writeStartElement(QStringLiteral("Offsets"));
            for (const std::string& offset : address.offsets) {
                writer.writeTextElement(QStringLiteral("Offset"), QString::fromStdString(offset));
            }
            writer.writeEndElement();
        }
        // The table has no place for a hold rule: it is left out, and the
        // entry is read back without one.
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndElement();
    // Qt writes "UTF-8"; Cheat Engine's own tables say "utf-8".
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + text.toStdString() + "\n";
}

}  // namespace kova::edit
