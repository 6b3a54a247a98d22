// Field-definition texts: "name, type, length, decimals;" per field, the
// form in which tables are created by name and described back. Parsing
// yields the descriptors of the create request (DBF: 32-byte descriptors;
// JXB: the packed field list), describing and converting yield texts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Longest field name of a JXB table.
inline constexpr std::uint32_t VUK_FIELD_NAME_MAX = 128;
// Size of one entry of the packed JXB field list before its name: u16 type,
// u32 length, u8 decimals, two zero bytes.
inline constexpr std::uint8_t VUK_PACKED_FIXED_SIZE = 9;

struct VUK_FIELD_DEFINITIONS {
    std::vector<std::uint8_t> descriptors;  // DBF: 32 bytes a field; JXB: packed entries (no leading size byte)
    std::uint16_t usCount = 0;
    std::uint32_t ulRecordLength = 0;        // status byte (and the JXB record header) included
    std::uint32_t ulAutoincStart = 0;
    bool bHasMemo = false;
    bool bHasAutoinc = false;
};

// The text without blanks at either end; the pieces of a text between
// separators c (an empty text is one empty piece).
std::string VukTrimBlanks(const std::string &s);
std::vector<std::string> VukSplitAt(const std::string &s, char c);

// Number of definitions of a text: the pieces between ';', a trailing
// empty piece not counted.
std::uint16_t VukCountFieldDefinitions(const char *pszText);

// True when the name suits the table type: JXB 1 to 128 characters without
// ';' or ','; DBF 1 to 10 letters, digits and '_'.
bool VukIsFieldNameValid(const char *pszName, std::uint16_t usTableType);

// Makes *pstrName unique among the sorted, upper-cased names: the name, else
// the name with "_1", "_2", ... appended. The chosen name joins the list.
// 0 or 5012 with the texts of an overlong name.
std::uint32_t VukMakeFieldNameUnique(std::vector<std::string> &names, std::string *pstrName);

// Parses and checks a definition text for a table type (VUK_TABLE_*);
// bVfp gives memo fields their 4-byte form; ulJxbRoom is the room of the
// packed JXB list. Errors are 5012 with the offending definition quoted.
std::uint32_t VukParseFieldDefinitions(const char *pszText, std::uint16_t usTableType, bool bVfp,
                                       std::uint32_t ulJxbRoom, VUK_FIELD_DEFINITIONS *pOut);

// The create image (header, descriptors and end bytes; without the path)
// of parsed definitions. ucCharType 1 is ANSI.
void VukBuildCreateImage(const VUK_FIELD_DEFINITIONS &d, std::uint16_t usTableType, std::uint8_t ucCharType,
                         bool bDictionary, std::vector<std::uint8_t> *pOut);

// The room of the packed JXB list in a create request for a path of
// nPath bytes (NUL included) and n fields.
std::uint32_t VukJxbListRoom(std::size_t nPath, std::uint16_t usFields);

// Bytes 1 to 3 of a DBF header: today's local date (year - 1900, month, day).
void VukStampDbfDate(std::uint8_t *pucHeader);

// Lower-case type name of a field type ("logical", "numeric", ...); null
// for a type without one.
const char *VukGetFieldTypeName(std::uint16_t usType);
