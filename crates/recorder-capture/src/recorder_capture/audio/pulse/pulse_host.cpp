/*
 * Puts the capture's device interface on a PulseAudio server by running info queries on one shared
 * connection and turning the answers into device lists, stream configurations and record streams.
 * Each query takes the connection's lock, starts an operation whose callback fills a struct on the
 * caller's stack and signals, then waits for the operation under that same lock. Lookups by name
 * report an unknown device as an empty optional rather than an error. Opening a stream maps an
 * output to its monitor source, builds the sample spec and channel map, checks whether the source
 * hears an idle output, then hands over to RecordStream, which opens a connection of its own.
 */
#include "recorder_capture/audio/pulse/pulse_host.hpp"

#include <fmt/format.h>

#include <vector>

#include "recorder_capture/audio/pulse/record_stream.hpp"

namespace recorder_capture::audio::pulse {

namespace {

using recorder_core::Err;
using recorder_core::Result;

// What the capture needs of a source or a sink.
struct Entry {
    std::string name;
    std::string description;
    std::string monitor;  // sinks: the monitor source's name
    pa_sample_spec spec{};
    pa_channel_map map{};
    // Sources: the sink a monitor captures, and the device a filter source (a remap, say) takes
    // its sound from.
    std::string monitor_of{};
    std::string master{};
    bool playing = false;  // sinks: a stream plays into it
};

// Null C strings from the server become empty strings. The master device is read from the property
// list. The fields are set by position in Entry's order, so the `{}` here is `monitor` and
// `playing` stays false.
Entry entry_of(const pa_source_info& i) {
    const char* master = i.proplist ? pa_proplist_gets(i.proplist, PA_PROP_DEVICE_MASTER_DEVICE) : nullptr;
    return {i.name ? i.name : "",
            i.description ? i.description : "",
            {},
            i.sample_spec,
            i.channel_map,
            i.monitor_of_sink_name ? i.monitor_of_sink_name : "",
            master ? master : ""};
}
// A sink counts as playing only in PA_SINK_RUNNING; idle or suspended sinks give false.
// `monitor_of` and `master` stay empty.
Entry entry_of(const pa_sink_info& i) {
    return {i.name ? i.name : "",
            i.description ? i.description : "",
            i.monitor_source_name ? i.monitor_source_name : "",
            i.sample_spec,
            i.channel_map,
            {},
            {},
            i.state == PA_SINK_RUNNING};
}

// Lives on run_query's stack and is reached by `collect` through the callback's data pointer; this
// is sound because run_query waits for the operation before returning.
struct Query {
    const Connection* connection;
    std::vector<Entry> entries;
    int error = 0;  // PulseAudio error code when the server refused the query
};

// The list queries call this once per item with eol 0, then once at the end with eol > 0, or with
// eol < 0 when the server refuses.
template <class Info>
void collect(pa_context* context, const Info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    if (eol < 0) {
        q->error = pa_context_errno(context);
    } else if (eol == 0 && info) {
        q->entries.push_back(entry_of(*info));
    }
    // The signal comes only at the end, so the waiter wakes once, with the list complete.
    if (eol != 0) q->connection->signal();
}

// Runs one info query and waits for its answer; `start` issues it under the lock.
template <class Start>
Result<std::vector<Entry>, std::string> run_query(const Connection& c, Start start, bool missing_is_empty) {
    Query q{&c, {}, 0};
    // The lock is held from starting the operation through the wait, so the callback cannot touch
    // `q` before the operation exists.
    Connection::Lock lock(c);
    OperationPtr op(start(c.context(), &q));
    if (!op) {
        const int code = pa_context_errno(c.context());
        // A by-name lookup of an unknown name is refused here or in the callback with no-entity or
        // invalid. With `missing_is_empty` this becomes an empty list, so a sink's name passed to
        // source_named reads as "not a source", not as a failure.
        if (missing_is_empty && (code == PA_ERR_NOENTITY || code == PA_ERR_INVALID)) return std::vector<Entry>{};
        return Err(c.last_error());
    }
    // False when the operation was cancelled or the context failed; the context's error text is
    // reported.
    if (!c.wait_for(op.get())) return Err(c.last_error());
    if (q.error != 0) {
        if (missing_is_empty && (q.error == PA_ERR_NOENTITY || q.error == PA_ERR_INVALID)) return std::vector<Entry>{};
        return Err(std::string(pa_strerror(q.error)));
    }
    return std::move(q.entries);
}

Result<std::vector<Entry>, std::string> sources(const Connection& c) {
    return run_query(
        c, [](pa_context* ctx, Query* q) { return pa_context_get_source_info_list(ctx, collect<pa_source_info>, q); },
        false);
}

Result<std::vector<Entry>, std::string> sinks(const Connection& c) {
    return run_query(
        c, [](pa_context* ctx, Query* q) { return pa_context_get_sink_info_list(ctx, collect<pa_sink_info>, q); },
        false);
}

Result<std::optional<Entry>, std::string> source_named(const Connection& c, const std::string& name) {
    auto r = run_query(
        c,
        [&](pa_context* ctx, Query* q) {
            return pa_context_get_source_info_by_name(ctx, name.c_str(), collect<pa_source_info>, q);
        },
        true);
    // An empty list means no device by that name; otherwise the first entry collected is the
    // answer.
    if (!r.ok()) return Err(std::move(r).error());
    if (r->empty()) return std::optional<Entry>{};
    return std::optional<Entry>(std::move(r->front()));
}

Result<std::optional<Entry>, std::string> sink_named(const Connection& c, const std::string& name) {
    auto r = run_query(
        c,
        [&](pa_context* ctx, Query* q) {
            return pa_context_get_sink_info_by_name(ctx, name.c_str(), collect<pa_sink_info>, q);
        },
        true);
    if (!r.ok()) return Err(std::move(r).error());
    if (r->empty()) return std::optional<Entry>{};
    return std::optional<Entry>(std::move(r->front()));
}

// Whether `source` captures, directly or through filter sources, what an output plays while no
// stream plays into that output: it then has nothing to hand over before one does. A few steps
// at most; a device whose source of sound is unknown (a microphone) may always have some.
bool hears_an_idle_output(const Connection& c, Entry source) {
    // Follows at most four links. Example: a remap source whose master is "x.monitor". Step 0 has
    // no `monitor_of`, so it fetches "x.monitor". Step 1 finds its `monitor_of` "x" and answers
    // whether sink x is not playing. A longer chain gives false.
    for (int step = 0; step < 4; ++step) {
        if (!source.monitor_of.empty()) {
            auto sink = sink_named(c, source.monitor_of);
            // A failed or empty sink lookup counts as not idle.
            return sink.ok() && sink->has_value() && !(*sink)->playing;
        }
        if (source.master.empty()) return false;
        auto master = source_named(c, source.master);
        if (!master.ok() || !master->has_value()) return false;
        source = std::move(**master);
    }
    return false;
}

std::vector<device::DeviceInfo> infos(const std::vector<Entry>& entries) {
    std::vector<device::DeviceInfo> out;
    out.reserve(entries.size());
    // Built by position from name, description and monitor; source entries carry an empty monitor.
    for (const Entry& e : entries) out.push_back({e.name, e.description, e.monitor});
    return out;
}

device::StreamConfig config_of(const pa_sample_spec& spec) {
    // Channels are widened to 16 bits. A server format with no capture name becomes Unknown
    // through sample_format.
    return {spec.rate, static_cast<std::uint16_t>(spec.channels), sample_format(spec.format)};
}

}  // namespace

// Maps both byte orders to one name. The 24-bit packed and 24-in-32 layouts both become I24; every
// other server format is Unknown.
device::SampleFormat sample_format(pa_sample_format_t format) {
    using device::SampleFormat;
    switch (format) {
        case PA_SAMPLE_U8: return SampleFormat::U8;
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return SampleFormat::I16;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE: return SampleFormat::I32;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return SampleFormat::I24;
        case PA_SAMPLE_ALAW: return SampleFormat::ALaw;
        case PA_SAMPLE_ULAW: return SampleFormat::ULaw;
        default: return SampleFormat::Unknown;
    }
}

// Only U8, I16, I32 and F32 have a stream format, each in this machine's byte order. I24, ALaw,
// ULaw and Unknown give none, which open_input_stream turns into an error.
std::optional<pa_sample_format_t> stream_format(device::SampleFormat format) {
    using device::SampleFormat;
    switch (format) {
        case SampleFormat::U8: return PA_SAMPLE_U8;
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        default: return std::nullopt;
    }
}

// A failed connection is kept as text rather than thrown, so every Result-returning call can
// report it later.
PulseHost::PulseHost() {
    auto c = Connection::open();
    if (c.ok()) {
        connection_ = std::move(*c);
    } else {
        connect_error_ = std::move(c).error();
    }
}

Result<PulseHost::ServerDefaults, std::string> PulseHost::server_defaults() {
    if (!connection_) return Err(connect_error_);
    // The callback reaches this struct through the data pointer; it stays valid because the wait
    // below outlasts the operation.
    struct Answer {
        const Connection* connection;
        ServerDefaults defaults;
    } answer{connection_.get(), {}};
    Connection::Lock lock(*connection_);
    OperationPtr op(pa_context_get_server_info(
        connection_->context(),
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* a = static_cast<Answer*>(data);
            if (info) {
                a->defaults.source = info->default_source_name ? info->default_source_name : "";
                a->defaults.sink = info->default_sink_name ? info->default_sink_name : "";
            }
            a->connection->signal();
        },
        &answer));
    if (!op || !connection_->wait_for(op.get())) return Err(connection_->last_error());
    return std::move(answer.defaults);
}

std::optional<std::string> PulseHost::default_input_id() {
    auto d = server_defaults();
    // A server with no default source reports an empty name, which is treated as no default.
    if (!d.ok() || d->source.empty()) return std::nullopt;
    return d->source;
}

std::optional<std::string> PulseHost::default_output_id() {
    auto d = server_defaults();
    if (!d.ok() || d->sink.empty()) return std::nullopt;
    return d->sink;
}

Result<std::vector<device::DeviceInfo>, std::string> PulseHost::input_devices() {
    if (!connection_) return Err(connect_error_);
    auto r = sources(*connection_);
    if (!r.ok()) return Err(std::move(r).error());
    return infos(*r);
}

Result<std::vector<device::DeviceInfo>, std::string> PulseHost::output_devices() {
    if (!connection_) return Err(connect_error_);
    auto r = sinks(*connection_);
    if (!r.ok()) return Err(std::move(r).error());
    return infos(*r);
}

// Both lookups always run, since one id may name both a source and a sink. Either lookup failing
// fails the whole call, even when the other would have found the device.
Result<std::optional<device::Device>, std::string> PulseHost::find_device(const std::string& id) {
    if (!connection_) return Err(connect_error_);
    auto source = source_named(*connection_, id);
    if (!source.ok()) return Err(std::move(source).error());
    auto sink = sink_named(*connection_, id);
    if (!sink.ok()) return Err(std::move(sink).error());
    if (!source->has_value() && !sink->has_value()) return std::optional<device::Device>{};
    return std::optional<device::Device>(device::Device{id, source->has_value(), sink->has_value()});
}

Result<device::StreamConfig, std::string> PulseHost::default_config(const device::Device& device,
                                                                    device::Direction direction) {
    if (!connection_) return Err(connect_error_);
    const bool input = direction == device::Direction::Input;
    // The direction decides whether the id is looked up as a source or as a sink.
    auto entry = input ? source_named(*connection_, device.id) : sink_named(*connection_, device.id);
    if (!entry.ok()) return Err(std::move(entry).error());
    if (!entry->has_value()) {
        return Err(input ? fmt::format("{} n'est pas une entrée audio", device.id)
                         : fmt::format("{} n'est pas une sortie audio", device.id));
    }
    // The default configuration is the device's own sample spec as the server reports it.
    return config_of((*entry)->spec);
}

Result<std::unique_ptr<device::InputStream>, std::string> PulseHost::open_input_stream(
    const device::Device& device, device::Direction direction, const device::StreamConfig& config,
    device::DataCallback on_data, device::ErrorCallback on_error) {
    if (!connection_) return Err(connect_error_);
    const auto format = stream_format(config.format);
    // Unsupported formats are rejected before any server query.
    if (!format) return Err(fmt::format("format d'échantillon non géré : {}", device::short_name(config.format)));

    // An output is captured through its monitor source.
    std::string source = device.id;
    // Example: for output "x", the sink's monitor source name (often "x.monitor") replaces the id,
    // and that monitor is what gets captured.
    if (direction == device::Direction::Output) {
        auto sink = sink_named(*connection_, device.id);
        if (!sink.ok()) return Err(std::move(sink).error());
        if (!sink->has_value()) return Err(fmt::format("{} n'est pas une sortie audio", device.id));
        source = (*sink)->monitor;
    }
    auto entry = source_named(*connection_, source);
    if (!entry.ok()) return Err(std::move(entry).error());
    if (!entry->has_value()) return Err(fmt::format("{} n'est pas une entrée audio", source));

    // pa_sample_spec_valid rejects, for instance, a zero rate or zero channels before any stream
    // is made.
    pa_sample_spec spec{*format, config.rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return Err(fmt::format("configuration audio invalide pour {}", device.id));
    // The source's own channel map keeps its channels where they are.
    pa_channel_map map = (*entry)->map;
    // When the requested channel count differs from the source's, the source's map cannot be kept.
    // A stereo source asked for mono gets the default one-channel map instead.
    if (map.channels != spec.channels) pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    // Asked before the stream connects: a monitor stream of ours is no player.
    const bool idle = hears_an_idle_output(*connection_, **entry);
    // RecordStream opens its own connection, so this host's connection is used here only for the
    // lookups.
    auto stream = RecordStream::start(source, spec, map, std::move(on_data), std::move(on_error), idle);
    if (!stream.ok()) return Err(std::move(stream).error());
    return std::unique_ptr<device::InputStream>(std::move(*stream));
}

}  // namespace recorder_capture::audio::pulse

namespace recorder_capture::audio::device {

// Each host connects at construction, so a server that cannot be reached shows up as errors from
// its later calls.
std::unique_ptr<Host> default_host() { return std::make_unique<pulse::PulseHost>(); }

}  // namespace recorder_capture::audio::device
