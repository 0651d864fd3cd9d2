#include "recorder_encoder/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>

#include "recorder_core/log.hpp"
#include "recorder_encoder/audio.hpp"
#include "recorder_encoder/faststart.hpp"
#include "recorder_encoder/ffmpeg.hpp"
#include "recorder_encoder/fragment_file.hpp"
#include "recorder_encoder/packet_writer.hpp"
#include "recorder_encoder/video.hpp"

namespace recorder_encoder::encoding {

namespace {

// The log lines keep the target they have always been read under.
constexpr const char* TARGET = "recorder_encoder::worker";

namespace channel = recorder_core::channel;
using recorder_core::AudioBlock;
using recorder_core::Err;
using recorder_core::Result;
using recorder_core::VideoFrame;
using packet_writer::drain_packets;
using packet_writer::PacketWriter;

std::uint32_t fit_side(std::uint32_t side, double scale) {
    auto scaled = static_cast<std::uint64_t>(std::round(side * scale));
    scaled &= ~std::uint64_t{1};
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(scaled, 2));
}

std::chrono::nanoseconds frames_duration(std::uint64_t frames, std::uint32_t fps) {
    if (fps == 0) return std::chrono::nanoseconds{0};
    const std::uint64_t seconds = frames / fps;
    const std::uint64_t rest = frames % fps;
    return std::chrono::seconds{seconds} + std::chrono::nanoseconds{rest * 1'000'000'000 / fps};
}

// Signals the end of stream to one encoder and writes what it still holds.
Result<void, EncoderError> flush_encoder(PacketWriter& writer, AVCodecContext* encoder, int stream_index) {
    const int sent = avcodec_send_frame(encoder, nullptr);
    if (sent < 0) return Err(ffmpeg::failure("avcodec_send_frame", sent));
    return drain_packets(writer, encoder, stream_index, encoder->time_base);
}

}  // namespace

OutputSize output_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                       std::uint32_t max_height) {
    if (width == 0 || height == 0) return {0, 0};
    const double scale = std::min({static_cast<double>(max_width) / width, static_cast<double>(max_height) / height, 1.0});
    return {fit_side(width, scale), fit_side(height, scale)};
}

Result<EncoderStats, EncoderError> run(const EncoderConfig& config, channel::Sender<EncoderEvent>& events,
                                       channel::Receiver<VideoFrame> frames, channel::Receiver<AudioBlock> audio,
                                       channel::Deadline first_frame_deadline) {
    auto first = frames.recv_until(first_frame_deadline);
    if (!first.ok()) return Err(EncoderError::NoFirstFrame{});
    const VideoFrame first_frame = std::move(*first.value);
    const OutputSize size = output_size(first_frame.width, first_frame.height, config.max_width, config.max_height);

    // The ".mp4" extension selects the muxer; the file is created or truncated. It outlives the
    // output context, which only borrows it.
    const std::string path = config.output_path.string();
    std::unique_ptr<fragment_file::FragmentFile> file;
    AVFormatContext* raw_output = nullptr;
    const int allocated = avformat_alloc_output_context2(&raw_output, nullptr, nullptr, path.c_str());
    if (allocated < 0 || !raw_output) {
        return Err(ffmpeg::failure("avformat_alloc_output_context2", allocated < 0 ? allocated : AVERROR(ENOMEM)));
    }
    ffmpeg::OutputContext output(raw_output);
    auto created = fragment_file::FragmentFile::create(config.output_path);
    if (!created) return Err(std::move(created).error());
    file = std::move(created).value();
    output->pb = file->context();
    output->flags |= AVFMT_FLAG_CUSTOM_IO;
    const bool global_header = (output->oformat->flags & AVFMT_GLOBALHEADER) != 0;

    if (size.width < 2 || size.height < 2 || size.width % 2 != 0 || size.height % 2 != 0) {
        return Err(EncoderError::InvalidSize{size.width, size.height});
    }

    const video::VideoEncoderSettings settings{size.width,         size.height,   config.fps,
                                               config.video_bitrate_kbps, config.preset, global_header};
    auto chosen = video::choose_video_encoder(config.prefer_hevc, settings);
    if (!chosen) return Err(std::move(chosen).error());
    video::OpenedVideoEncoder encoder = std::move(chosen).value();
    AVCodecContext* video_context = encoder.context.get();

    AVStream* video_stream = avformat_new_stream(output.get(), nullptr);
    if (!video_stream) return Err(ffmpeg::failure("avformat_new_stream", AVERROR(ENOMEM)));
    const int copied = avcodec_parameters_from_context(video_stream->codecpar, video_context);
    if (copied < 0) return Err(ffmpeg::failure("avcodec_parameters_from_context", copied));
    video_stream->time_base = AVRational{1, static_cast<int>(config.fps)};
    // Players on Apple systems want HEVC in MP4 tagged "hvc1" (parameter sets in the header).
    if (encoder.name.starts_with("hevc_") && video_stream->codecpar->extradata_size > 0) {
        video_stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    }
    const int video_index = video_stream->index;
    auto made = video::make_converter(size.width, size.height, encoder.pixel_format);
    if (!made) return Err(std::move(made).error());
    video::Converter converter = std::move(made).value();

    std::optional<audio::AacEncoder> aac;
    if (config.audio) {
        auto opened_aac = audio::open_aac_encoder(output.get(), config.audio_bitrate_kbps, global_header);
        if (!opened_aac) return Err(std::move(opened_aac).error());
        aac = std::move(opened_aac).value();
    }

    // Fragmented while written, so that any end of the process leaves a playable file; rewritten
    // with its index first once the take ends normally.
    ffmpeg::Dictionary muxer_options;
    faststart::set_fragmented_options(muxer_options);
    const int header = avformat_write_header(output.get(), muxer_options.out());
    if (header < 0) {
        return Err(EncoderError::stage(encoder.name, error::STAGE_HEADER,
                                       ffmpeg::failure("avformat_write_header", header)));
    }

    const std::string encoder_name(encoder.name);
    recorder_core::log::info(TARGET, "encodage démarré",
                             {{"encoder", encoder_name}, {"width", size.width}, {"height", size.height}, {"out", path}});
    events.send(EncoderEvent{EncoderEvent::Started{encoder_name, size.width, size.height}});

    PacketWriter writer(output.get());
    EncoderStats stats;
    stats.video_encoder = encoder_name;
    stats.width = size.width;
    stats.height = size.height;
    auto last_progress = channel::Clock::now();
    if (auto encoded = video::encode_video_frame(first_frame, converter, encoder, video_index, writer, stats); !encoded) {
        return Err(EncoderError::stage(encoder.name, error::STAGE_FIRST_FRAME, std::move(encoded).error()));
    }

    // A closed input is replaced by an empty receiver, which select never picks.
    if (!aac) audio = {};
    bool aac_drained = false;
    bool index_waits_for_video = false;
    while (frames.valid() || audio.valid()) {
        auto ready = channel::select(frames, audio);
        if (ready.which == channel::Selected::First) {
            if (!ready.first.ok()) {
                frames = {};
            } else if (auto encoded =
                           video::encode_video_frame(*ready.first, converter, encoder, video_index, writer, stats);
                       !encoded) {
                return Err(EncoderError::stage(encoder.name, error::STAGE_VIDEO, std::move(encoded).error()));
            }
        } else if (ready.which == channel::Selected::Second) {
            if (!ready.second.ok()) {
                audio = {};
                // No sound comes any more: the AAC encoder gives up what it holds now, so that the
                // index written next knows the sound's start (its priming) as a finalised file does.
                if (auto drained = flush_encoder(writer, aac->context.get(), aac->stream_index); !drained) {
                    return Err(EncoderError::stage(encoder.name, error::STAGE_AUDIO, std::move(drained).error()));
                }
                aac_drained = true;
                // The file's index waits for a packet of every stream: a sound that gave none
                // would hold it back to the end, so it is forced out once the picture has one.
                index_waits_for_video = !writer.last_dts[static_cast<std::size_t>(aac->stream_index)].has_value();
            } else if (auto encoded = audio::encode_audio_block(*aac, *ready.second, writer, stats); !encoded) {
                return Err(EncoderError::stage(encoder.name, error::STAGE_AUDIO, std::move(encoded).error()));
            }
        }
        if (index_waits_for_video && writer.last_dts[static_cast<std::size_t>(video_index)].has_value()) {
            index_waits_for_video = false;
            if (const int flushed = av_write_frame(output.get(), nullptr); flushed < 0) {
                return Err(EncoderError::stage(encoder.name, error::STAGE_VIDEO,
                                               ffmpeg::failure("av_write_frame", flushed)));
            }
        }
        const auto now = channel::Clock::now();
        if (now - last_progress >= PROGRESS_INTERVAL) {
            events.send(EncoderEvent{
                EncoderEvent::Progress{stats.video_frames, frames_duration(stats.video_frames, config.fps)}});
            last_progress = now;
        }
    }

    // Audio still pending (less than one AAC frame) is left out.
    auto finish = [&]() -> Result<void, EncoderError> {
        if (auto flushed = flush_encoder(writer, video_context, video_index); !flushed) return flushed;
        if (aac && !aac_drained) {
            if (auto flushed = flush_encoder(writer, aac->context.get(), aac->stream_index); !flushed) return flushed;
        }
        const int trailer = av_write_trailer(output.get());
        if (trailer < 0) return Err(ffmpeg::failure("av_write_trailer", trailer));
        // Closing flushes the last bytes; a failure there loses the end of the file.
        output->pb = nullptr;
        if (auto closed = file->close(); !closed) return closed;
        // The fragmented file is whole and plays; the rewrite only moves its index to the front,
        // so a rewrite that fails (a disk full by now) keeps it as it is.
        if (auto rewritten = faststart::rewrite(config.output_path); !rewritten) {
            recorder_core::log::warn(TARGET, fmt::format("index laissé à la fin du fichier, qui reste fragmenté : {}",
                                                         rewritten.error().display()));
        }
        return {};
    };
    if (auto finished = finish(); !finished) {
        return Err(EncoderError::stage(encoder.name, error::STAGE_FINISH, std::move(finished).error()));
    }

    std::error_code size_error;
    const auto bytes = std::filesystem::file_size(config.output_path, size_error);
    stats.bytes_written = size_error ? 0 : static_cast<std::uint64_t>(bytes);
    recorder_core::log::info(TARGET, "encodage terminé", {recorder_core::log::Field::raw("stats", stats.debug())});
    return stats;
}

}  // namespace recorder_encoder::encoding
