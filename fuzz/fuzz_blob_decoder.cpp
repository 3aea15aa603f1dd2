// The spectrum column decoder on arbitrary BLOB bytes (a database file is outside input once
// it sits on a disk). Properties: whole doubles only, and encoding the decoded values gives
// back exactly the bytes they came from, NaN payloads and signed zeros included.

#include "fuzz_check.h"
#include "measurementstore.h"

#include <cstring>

using namespace oradel::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray blob(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const std::vector<double> values = MeasurementStore::decodeDoubles(blob);
    FUZZ_CHECK(values.size() == size / sizeof(double));

    const QByteArray again = MeasurementStore::encodeDoubles(values);
    FUZZ_CHECK(static_cast<size_t>(again.size()) == values.size() * sizeof(double));
    FUZZ_CHECK(again.isEmpty() || std::memcmp(again.constData(), data, static_cast<size_t>(again.size())) == 0);
    FUZZ_CHECK(!again.isNull());
    return 0;
}
