// Instance records: any text either is no record, or is one that, written
// again, reads back as the same record.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "instance-records.h"

using velmor::kestrun::InstanceRecord;

namespace {

bool same(const InstanceRecord& a, const InstanceRecord& b)
{
    return a.app_id == b.app_id && a.helper_type == b.helper_type
           && a.multiple_instances == b.multiple_instances && a.has_urls == b.has_urls
           && a.primary_pid == b.primary_pid && a.start_time == b.start_time && a.token == b.token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The file name is the one the text's own InstanceID asks for, so that
    // the fuzzer need not guess it too.
    const std::string key = "InstanceID=";
    std::string file_name = "1-1.record";
    const size_t at = text.find(key);
    if (at != std::string::npos)
        file_name = text.substr(at + key.size(), text.find('\n', at) - at - key.size()) + ".record";

    const auto record = velmor::kestrun::parse_record(text, file_name);
    if (!record)
        return 0;
    const std::string written = velmor::kestrun::record_text(*record);
    const auto again = velmor::kestrun::parse_record(written, record->instance_id() + ".record");
    if (!again || !same(*record, *again))
        abort();
    return 0;
}
