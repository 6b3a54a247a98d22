// The dictionary-property request (89) of a dictionary reached through the
// server: a property, an object list, the links or the validation rules
// of a table, read by the server's dictionary code with the user's rights.
#pragma once
#include <cstdint>

class CCONNECTION;

// ucSub: the server's sub-command. ulObjectId: the object's id, or 0 when
// pszName names it. ulNameMode: 1 when no name is sent, 0 when pszText
// follows the name. pvOut: the caller's buffer of *pusSize bytes (for
// sub-command 13 a std::uint8_t ** that receives the reply block, which the
// caller frees with MemFree). On return *pusSize is the value's length and
// *pulValue the reply's second value. 5138 when the property is not set,
// 5005 when the buffer was short (the value cut to it).
std::uint32_t vqQueryDictionaryProperties(CCONNECTION *pConnection, std::uint8_t ucSub, std::uint32_t ulObjectId,
                                          const char *pszName, std::uint32_t ulNameMode, const char *pszText,
                                          std::uint16_t usPropertyId, void *pvOut, std::uint16_t *pusSize,
                                          std::uint32_t *pulValue);
