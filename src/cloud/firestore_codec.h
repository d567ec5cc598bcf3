// Conversion between the hub's loosely typed records and the document database's typed values
// ({"stringValue": ...}, {"integerValue": "5"}, ...).
//
// Writing, by the record value's kind:
//   null -> nullValue; bool -> booleanValue; integer -> integerValue (decimal text), but one
//   beyond the 64-bit signed range -> doubleValue; float -> doubleValue (NaN and infinities as
//   "NaN", "Infinity", "-Infinity"); text -> stringValue; binary (Record::binary) -> bytesValue
//   (standard padded Base64); timeValue(t) -> timestampValue (UTC, "Z", fraction without
//   trailing zeros, none when zero); array -> arrayValue, but an array that is an element of an
//   array -> mapValue keyed "0", "1", ... (the service refuses an array directly inside an
//   array); object -> mapValue; anything else -> stringValue of its JSON text.
//   The service refuses a whole document for some fields, so: fields named "" or "__x__" (at
//   any level) are left out, and a map or list inside 20 others is written as the stringValue
//   of its JSON text.
// Reading: integers and doubles give doubles, timestamps and references give their text, bytes,
// geo points and unknown kinds give null, a missing "values"/"fields" gives an empty list/map;
// values nested more than 64 maps or lists deep give null (a map at that depth reads empty).
//
// A point in time travels in a Record as the one-member object {"__timestamp": RFC 3339 text}
// made by timeValue(); only that form becomes a timestampValue (a plain text stays a text).
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/record.h"

namespace tavlo {

inline constexpr const char* kTimestampKey = "__timestamp";

// kZeroTime is written as the service's zero time, "0001-01-01T00:00:00Z".
std::string formatTime(TimePoint t);
// A record value that the codec writes as a timestampValue of `t`.
Record timeValue(TimePoint t);
// True for a value made by timeValue.
bool isTimeValue(const Record& v);

std::string base64Encode(const std::string& bytes);

Record encodeValue(const Record& v);
Record decodeValue(const Record& documentValue);

// {"fields": {...}} of a record (every top-level entry encoded); a non-object gives no fields.
Record encodeFields(const Record& record);
// The record of a document's "fields" member (an empty record when missing or mistyped).
Record decodeFields(const Record& document);
// The documents of a read answer: the entries of `answer` (an array) that carry `key` ("found" in
// a batch answer, "document" in a query answer) as records of their fields, each with "_id".
std::vector<Record> answerDocuments(const Record& answer, const char* key);

// The last segment of a document name ("projects/p/.../events/abc" -> "abc").
std::string documentId(const std::string& name);

}  // namespace tavlo
