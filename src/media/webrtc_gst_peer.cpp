#include "media/webrtc_gst_peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/log.h"
#include "media/appsrc_frame_sink.h"
#include "media/webrtc_gst_playout_delay.h"
#include "media/webrtc_gst_relays.h"
#include "media/webrtc_gst_sdp.h"

namespace vantorel::media {
namespace {

constexpr const char* kTag = "WebRTC";

std::vector<std::string> midsOf(const std::string& sdpText) {
    std::vector<std::string> mids;
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(sdpText.c_str(), &sdp) != GST_SDP_OK) return mids;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, m), "mid");
        mids.push_back(mid ? mid : "");
    }
    gst_sdp_message_free(sdp);
    return mids;
}

std::string errorText(const GstStructure* reply) {
    if (!reply || !gst_structure_has_field(reply, "error")) return {};
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

class GstPeer;

}  // namespace

// One encoder of a codec for the whole process: appsrc (raw frames) ! encoder ! capsfilter ! appsink.
// It is built before the first offer and kept running while viewers replace one another, so a new
// viewer finds it negotiated, its threads started and its buffers allocated (x264's set-up and first
// frame took 0.1-0.4 s of a loaded machine on every offer). Its output goes to the one peer attached.
// Once no viewer remains it rests: stopped, it holds neither x264's frames (about 12 MiB at 960x600)
// nor a thread, and the next viewer starts it again.
class VideoEncoderPipeline {
public:
    explicit VideoEncoderPipeline(bool h264) : h264_(h264) {
        pipeline_ = gst_pipeline_new(nullptr);
        GstElement* source = source_ = gst_element_factory_make("appsrc", nullptr);
        encoder_ = gst_element_factory_make(h264 ? "x264enc" : "vp8enc", nullptr);
        GstElement* caps = gst_element_factory_make("capsfilter", nullptr);
        appsink_ = gst_element_factory_make("appsink", nullptr);
        if (!pipeline_ || !source || !encoder_ || !caps || !appsink_) {
            for (GstElement* element : {source, encoder_, caps, appsink_}) {
                if (element) gst_object_unref(gst_object_ref_sink(element));
            }
            source_ = encoder_ = appsink_ = nullptr;
            return;
        }
        input_->attach(source);  // configured while still in the NULL state
        if (h264) {
            gst_util_set_object_arg(G_OBJECT(encoder_), "tune", "zerolatency");
            gst_util_set_object_arg(G_OBJECT(encoder_), "speed-preset", "ultrafast");
            g_object_set(encoder_, "key-int-max", VideoEncoderSettings::kKeyFrameInterval, "threads",
                         VideoEncoderSettings::kThreads, nullptr);
            GstCaps* h264Caps =
                gst_caps_from_string("video/x-h264,profile=constrained-baseline,stream-format=avc,alignment=au");
            g_object_set(caps, "caps", h264Caps, nullptr);
            gst_caps_unref(h264Caps);
        } else {
            g_object_set(encoder_, "deadline", G_GINT64_CONSTANT(1), "cpu-used", 8, "keyframe-max-dist",
                         VideoEncoderSettings::kKeyFrameInterval, "threads", VideoEncoderSettings::kThreads,
                         nullptr);
            gst_util_set_object_arg(G_OBJECT(encoder_), "end-usage", "cbr");
            gst_util_set_object_arg(G_OBJECT(encoder_), "error-resilient", "default");
        }
        g_object_set(appsink_, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(appsink_), &callbacks, this, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_), source, encoder_, caps, appsink_, nullptr);
        if (!gst_element_link_many(source, encoder_, caps, appsink_, nullptr)) {
            core::log(kTag, "Could not link the video encoder");
            encoder_ = nullptr;
            return;
        }
        GstBus* bus = gst_element_get_bus(pipeline_);
        busWatch_ = gst_bus_add_watch(bus, onBusMessage, this);
        gst_object_unref(bus);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~VideoEncoderPipeline() {
        if (busWatch_) g_source_remove(busWatch_);
        attachOutput(nullptr);
        input_->detach();
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
        }
    }
    VideoEncoderPipeline(const VideoEncoderPipeline&) = delete;
    VideoEncoderPipeline& operator=(const VideoEncoderPipeline&) = delete;

    bool usable() const { return encoder_ != nullptr && !failed_; }
    bool h264() const { return h264_; }
    bool resting() const { return resting_; }

    // Stops the pipeline unless a peer takes its output: the encoder closes and frees its frames,
    // queued input is dropped and the streaming thread ends. The factory's lock serialises it with
    // `wake`.
    void rest() {
        if (resting_ || !pipeline_ || hasOutput()) return;
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        resting_ = true;
        core::log(kTag, std::string("Video encoder (") + codecName() + ") resting until the next viewer");
    }
    // Running again as when it was built: the input attached anew while stopped, so the first
    // frame carries its caps to an encoder that opens afresh.
    void wake() {
        if (!resting_) return;
        input_->attach(source_);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        resting_ = false;
        core::log(kTag, std::string("Video encoder (") + codecName() + ") started again");
    }

    const std::shared_ptr<GstAppSrcFrameSink>& input() const { return input_; }

    // Encoded frames go to `appsrc` (a peer's), with their caps, until another is attached. Null stops.
    void attachOutput(GstElement* appsrc) {
        GstElement* previous = nullptr;
        {
            std::lock_guard lock(mutex_);
            previous = output_;
            output_ = appsrc ? GST_ELEMENT(gst_object_ref(appsrc)) : nullptr;
            outputCaps_.reset();
        }
        if (previous) gst_object_unref(previous);
    }
    bool hasOutput() {
        std::lock_guard lock(mutex_);
        return output_ != nullptr;
    }
    // Detaches `appsrc` only if it is still the one attached.
    void detachOutput(GstElement* appsrc) {
        {
            std::lock_guard lock(mutex_);
            if (output_ != appsrc) return;
        }
        attachOutput(nullptr);
    }

    // The encoder makes its next frame a key frame; a still screen sends none, so one is asked for.
    void requestKeyFrame() {
        if (!encoder_) return;
        GstPad* src = gst_element_get_static_pad(encoder_, "src");
        gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(src);
        input_->wantFrame();
    }

    void setBitrate(int64_t bitsPerSecond) {
        if (!encoder_ || bitsPerSecond <= 0) return;
        if (h264_) {
            g_object_set(encoder_, "bitrate", guint(bitsPerSecond / 1000), nullptr);
        } else {
            g_object_set(encoder_, "target-bitrate", gint(std::min<int64_t>(bitsPerSecond, G_MAXINT)), nullptr);
        }
    }

private:
    const char* codecName() const { return h264_ ? "H.264" : "VP8"; }

    struct CapsUnref {
        void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
    };

    // The encoder's streaming thread: one encoded frame, restamped by the peer's source on arrival.
    static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<VideoEncoderPipeline*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        GstElement* output = nullptr;
        GstCaps* newCaps = nullptr;
        {
            std::lock_guard lock(self->mutex_);
            GstCaps* caps = gst_sample_get_caps(sample);
            if (self->output_ && caps) {
                output = GST_ELEMENT(gst_object_ref(self->output_));
                if (!self->outputCaps_ || !gst_caps_is_equal(self->outputCaps_.get(), caps)) {
                    self->outputCaps_.reset(gst_caps_ref(caps));
                    newCaps = caps;
                }
            }
        }
        if (output) {
            if (newCaps) gst_app_src_set_caps(GST_APP_SRC(output), newCaps);
            GstBuffer* buffer = gst_buffer_copy(gst_sample_get_buffer(sample));  // shares the memory
            GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
            gst_app_src_push_buffer(GST_APP_SRC(output), buffer);
            gst_object_unref(output);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    static gboolean onBusMessage(GstBus*, GstMessage* message, gpointer data) {
        if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        core::log(kTag, std::string("Video encoder error: ") + (error && error->message ? error->message : "unknown") +
                            " (" + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": " + (debug ? debug : "") + ")");
        if (error) g_error_free(error);
        g_free(debug);
        // Stopped for good: the next offer gets a fresh encoder.
        static_cast<VideoEncoderPipeline*>(data)->failed_ = true;
        return G_SOURCE_CONTINUE;
    }

    const bool h264_;
    GstElement* pipeline_ = nullptr;
    GstElement* source_ = nullptr;  // owned by the pipeline
    GstElement* encoder_ = nullptr;
    GstElement* appsink_ = nullptr;
    guint busWatch_ = 0;
    std::atomic<bool> failed_{false};
    bool resting_ = false;
    std::shared_ptr<GstAppSrcFrameSink> input_ = std::make_shared<GstAppSrcFrameSink>();
    std::mutex mutex_;
    GstElement* output_ = nullptr;
    std::unique_ptr<GstCaps, CapsUnref> outputCaps_;
};

namespace {

// The capture side's source, keeping the newest frame that came before the peer linked it to an
// encoder: a still screen may send no other for a long while, and the viewer should not wait for one.
class GstCapturedSource final : public VideoFrameSink {
public:
    // Frames keep their order: the waiting one goes out before any later one.
    void pushFrame(const CapturedFrame& frame) override {
        std::lock_guard lock(mutex_);
        if (!target_) {
            waiting_ = frame;
            return;
        }
        target_->pushFrame(frame);
    }
    void setOnFrameWanted(std::function<void()> wanted) override {
        std::lock_guard lock(mutex_);
        wanted_ = std::move(wanted);
        if (target_) target_->setOnFrameWanted(wanted_);
    }
    // The branch is linked and running: frames go to `target`, the waiting one first; its requests
    // for frames come here.
    void start(std::shared_ptr<VideoFrameSink> target) {
        std::lock_guard lock(mutex_);
        target_ = std::move(target);
        if (!target_) return;
        target_->setOnFrameWanted(wanted_);
        if (waiting_) target_->pushFrame(*std::exchange(waiting_, std::nullopt));
    }
    void detach() {
        std::lock_guard lock(mutex_);
        target_.reset();
        waiting_.reset();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<VideoFrameSink> target_;
    std::optional<CapturedFrame> waiting_;
    std::function<void()> wanted_;
};

// webrtcbin's answer names no largest data-channel message, and a side that names none is held to
// 64 KiB: less than one full frame of the transfer channel (a 12-byte header and 65,536 bytes).
void advertiseMessageSize(GstSDPMessage* sdp) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
        if (g_strcmp0(gst_sdp_media_get_media(media), "application") == 0 &&
            !gst_sdp_media_get_attribute_val(media, "max-message-size"))
            gst_sdp_media_add_attribute(media, "max-message-size", "262144");
    }
}

class GstDataChannel final : public DataChannel {
public:
    GstDataChannel(core::Scheduler& scheduler, GstWebRTCDataChannel* channel);
    ~GstDataChannel() override;
    void connectSignals();

    std::string label() const override { return label_; }
    bool ordered() const override { return ordered_; }
    DataChannelState state() const override {
        GstWebRTCDataChannelState state{};
        g_object_get(channel_, "ready-state", &state, nullptr);
        switch (state) {
        case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::open;
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::closing;
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::closed;
        default: return DataChannelState::connecting;
        }
    }
    void setObserver(DataChannelObserver* observer) override { observer_ = observer; }
    bool send(const std::string& bytes, bool binary) override {
        GError* error = nullptr;
        gboolean ok = FALSE;
        if (binary) {
            GBytes* data = g_bytes_new(bytes.data(), bytes.size());
            ok = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
            g_bytes_unref(data);
        } else {
            ok = gst_webrtc_data_channel_send_string_full(channel_, bytes.c_str(), &error);
        }
        if (error) {
            core::log("WebRTC", "Data channel " + label_ + " refused a message: " + error->message);
            g_error_free(error);
        }
        return ok;
    }
    std::uint64_t bufferedAmount() const override {
        guint64 amount = 0;
        g_object_get(channel_, "buffered-amount", &amount, nullptr);
        return amount;
    }
    bool waitForBufferedAmountLow(std::uint64_t threshold, std::chrono::milliseconds limit) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (lowThreshold_.exchange(threshold) != threshold)
            g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(threshold), nullptr);
        // The channel is read without drainMutex_ (its notifications may come with the channel's own
        // lock held); the generation, taken before each check, catches a drain between check and wait.
        while (true) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(drainMutex_);
                seen = drainGeneration_;
            }
            if (state() != DataChannelState::open) return false;
            if (bufferedAmount() <= threshold) return true;
            std::unique_lock lock(drainMutex_);
            if (!drained_.wait_until(lock, deadline, [&] { return drainGeneration_ != seen; })) {
                lock.unlock();
                return state() == DataChannelState::open && bufferedAmount() <= threshold;
            }
        }
    }

    // Starts the channel's closing, which the far end hears of by the reset of its stream; the
    // channel, held for the caller, tells when it is closed.
    GstWebRTCDataChannel* beginClose() {
        gst_webrtc_data_channel_close(channel_);
        return GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel_));
    }

    std::weak_ptr<GstDataChannel> self_;

private:
    static void onMessageString(GstWebRTCDataChannel*, gchar* text, gpointer data);
    static void onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);
    static void onState(GObject*, GParamSpec*, gpointer data);
    static void onBufferedAmountLow(GstWebRTCDataChannel*, gpointer data);
    void wakeDrainWaiters() {
        std::lock_guard lock(drainMutex_);
        ++drainGeneration_;
        drained_.notify_all();
    }
    void deliver(std::string bytes, bool binary);

    core::Scheduler& scheduler_;
    GstWebRTCDataChannel* channel_;
    std::string label_;
    bool ordered_ = true;
    DataChannelObserver* observer_ = nullptr;
    // Holder of a weak reference handed to the signal handlers (they run on GStreamer threads).
    std::weak_ptr<GstDataChannel>* handlerRef_ = nullptr;
    std::atomic<bool> closedReported_{false};
    std::mutex drainMutex_;
    std::condition_variable drained_;
    std::uint64_t drainGeneration_ = 0;
    std::atomic<std::uint64_t> lowThreshold_{0};
};

GstDataChannel::GstDataChannel(core::Scheduler& scheduler, GstWebRTCDataChannel* channel)
    : scheduler_(scheduler), channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))) {
    gchar* label = nullptr;
    gboolean ordered = TRUE;
    g_object_get(channel_, "label", &label, "ordered", &ordered, nullptr);
    label_ = label ? label : "";
    ordered_ = ordered;
    g_free(label);
}

void GstDataChannel::connectSignals() {
    handlerRef_ = new std::weak_ptr<GstDataChannel>(self_);
    g_signal_connect(channel_, "on-message-string", G_CALLBACK(onMessageString), handlerRef_);
    g_signal_connect(channel_, "on-message-data", G_CALLBACK(onMessageData), handlerRef_);
    g_signal_connect(channel_, "notify::ready-state", G_CALLBACK(onState), handlerRef_);
    g_signal_connect(channel_, "on-buffered-amount-low", G_CALLBACK(onBufferedAmountLow), handlerRef_);
}

void GstDataChannel::onBufferedAmountLow(GstWebRTCDataChannel*, gpointer data) {
    if (auto self = static_cast<std::weak_ptr<GstDataChannel>*>(data)->lock()) self->wakeDrainWaiters();
}

GstDataChannel::~GstDataChannel() {
    g_signal_handlers_disconnect_by_data(channel_, handlerRef_);
    delete handlerRef_;
    g_object_unref(channel_);
}

void GstDataChannel::onMessageString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    if (auto self = static_cast<std::weak_ptr<GstDataChannel>*>(data)->lock()) self->deliver(text ? text : "", false);
}

void GstDataChannel::onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto self = static_cast<std::weak_ptr<GstDataChannel>*>(data)->lock();
    if (!self) return;
    gsize size = 0;
    const auto* raw = static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
    self->deliver(raw ? std::string(raw, size) : std::string(), true);
}

void GstDataChannel::onState(GObject*, GParamSpec*, gpointer data) {
    auto self = static_cast<std::weak_ptr<GstDataChannel>*>(data)->lock();
    if (!self) return;
    self->wakeDrainWaiters();
    const auto state = self->state();
    if (state == DataChannelState::closed && self->closedReported_.exchange(true)) return;
    std::weak_ptr<GstDataChannel> weak = self;
    self->scheduler_.post([weak, state] {
        auto channel = weak.lock();
        if (channel && channel->observer_) channel->observer_->channelStateChanged(*channel, state);
    });
}

void GstDataChannel::deliver(std::string bytes, bool binary) {
    std::weak_ptr<GstDataChannel> weak = self_;
    scheduler_.post([weak, bytes = std::move(bytes), binary] {
        auto channel = weak.lock();
        if (channel && channel->observer_) channel->observer_->channelMessage(*channel, bytes, binary);
    });
}

std::shared_ptr<GstDataChannel> wrapChannel(core::Scheduler& scheduler, GstWebRTCDataChannel* channel) {
    auto wrapped = std::make_shared<GstDataChannel>(scheduler, channel);
    wrapped->self_ = wrapped;
    wrapped->connectSignals();
    return wrapped;
}

class GstSender final : public RtpSender {
public:
    explicit GstSender(std::shared_ptr<VideoEncoderPipeline> encoder) : encoder_(std::move(encoder)) {}
    RtpParameters parameters() const override { return parameters_; }
    // The encodings map to the encoder: its target bitrate is the highest maximum. The frame rate
    // needs no element of its own: the capture sends at most 30 frames a second and says so in its
    // caps (a rate element would hold every frame until the next, and a still screen sends few).
    // Resolution is never scaled.
    bool setParameters(const RtpParameters& parameters) override {
        parameters_ = parameters;
        int64_t maxBitrate = 0;
        for (const auto& encoding : parameters.encodings) {
            if (encoding.active && encoding.maxBitrateBps) maxBitrate = std::max(maxBitrate, *encoding.maxBitrateBps);
        }
        encoder_->setBitrate(maxBitrate);
        return true;
    }

private:
    std::shared_ptr<VideoEncoderPipeline> encoder_;
    RtpParameters parameters_;
};

bool allClosed(const std::vector<GstWebRTCDataChannel*>& channels) {
    for (auto* channel : channels) {
        GstWebRTCDataChannelState state{};
        g_object_get(channel, "ready-state", &state, nullptr);
        if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) return false;
    }
    return true;
}

// Woken by each channel's change of state; shared with the handlers, which may still be running
// on webrtcbin's thread when the waiter has gone.
struct ChannelsClosing {
    std::mutex mutex;
    std::condition_variable changed;
};

// A channel is closed once its stream reset has gone both ways; its last packet then still has to
// leave the transport before the pipeline stops.
constexpr auto kChannelsCloseWithin = std::chrono::milliseconds(450);
constexpr auto kResetLeavesTheTransport = std::chrono::milliseconds(50);

// Until each channel is closed (half a second at most in all), on the retirer's thread.
void awaitClosed(const std::vector<GstWebRTCDataChannel*>& channels) {
    if (channels.empty()) return;
    using Shared = std::shared_ptr<ChannelsClosing>;
    const auto closing = std::make_shared<ChannelsClosing>();
    std::vector<gulong> handlers;
    for (auto* channel : channels) {
        handlers.push_back(g_signal_connect_data(
            channel, "notify::ready-state", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                auto& shared = *static_cast<Shared*>(data);
                { std::lock_guard lock(shared->mutex); }
                shared->changed.notify_all();
            }),
            new Shared(closing), +[](gpointer data, GClosure*) { delete static_cast<Shared*>(data); },
            GConnectFlags{}));
    }
    {
        std::unique_lock lock(closing->mutex);
        closing->changed.wait_for(lock, kChannelsCloseWithin, [&] { return allClosed(channels); });
    }
    for (std::size_t i = 0; i < channels.size(); ++i) g_signal_handler_disconnect(channels[i], handlers[i]);
    std::this_thread::sleep_for(kResetLeavesTheTransport);
}

}  // namespace

// Stops and releases the pipelines of closed peers on a thread of its own, one after the other. Its
// end waits for every pipeline handed to it, so none outlives the factory (and the scheduler their
// late promise answers would post to).
class PipelineRetirer {
public:
    PipelineRetirer() : thread_([this] { run(); }) {}
    ~PipelineRetirer() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    PipelineRetirer(const PipelineRetirer&) = delete;
    PipelineRetirer& operator=(const PipelineRetirer&) = delete;

    void retire(std::function<void()> teardown) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(teardown));
        }
        wake_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // quit, and nothing left
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;
    std::thread thread_;
};

namespace {

class GstPeer final : public PeerConnection {
public:
    using EncoderFor = std::function<std::shared_ptr<VideoEncoderPipeline>(bool h264)>;
    GstPeer(core::Scheduler& scheduler, const GstPeerOptions& options, EncoderFor encoderFor,
            std::weak_ptr<PipelineRetirer> retirer, PeerConnectionObserver* observer)
        : scheduler_(scheduler), observer_(observer), encoderFor_(std::move(encoderFor)), retirer_(std::move(retirer)) {
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        if (!pipeline_ || !webrtc_) return;
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        useStunServers_ = options.useStunServers;
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (ice) {
            disableUpnp(G_OBJECT(ice));
            if (!options.iceTcp && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
                g_object_set(ice, "ice-tcp", FALSE, nullptr);
            for (const auto& address : localAddresses(options)) {
                gboolean ok = FALSE;
                g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &ok);
            }
            gst_object_unref(ice);
        }
    }

    // The named addresses, then the interfaces' that are not among them.
    static std::vector<std::string> localAddresses(const GstPeerOptions& options) {
        auto addresses = options.localIceAddresses;
        if (!options.interfaceAddresses) return addresses;
        for (auto& address : interfaceAddresses())
            if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
                addresses.push_back(std::move(address));
        return addresses;
    }

    // libnice's UPnP joins the SSDP multicast group, searches the network for gateways and serves
    // HTTP on the local address: none of it is needed to answer a viewer.
    static void disableUpnp(GObject* ice) {
        if (!g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) return;
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (!agent) return;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
    }

    ~GstPeer() override { close(); }

    bool valid() const { return pipeline_ && webrtc_; }

    void start(std::weak_ptr<GstPeer> self) {
        handlerRef_ = new std::weak_ptr<GstPeer>(std::move(self));
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onIceCandidate), handlerRef_);
        g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(onDataChannel), handlerRef_);
        g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(onIceState), handlerRef_);
        rtpbin_ = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
        GstBus* bus = gst_element_get_bus(pipeline_);
        busWatch_ = gst_bus_add_watch(bus, onBusMessage, nullptr);
        gst_object_unref(bus);
        // webrtcbin must be running before the remote description is set.
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }

    void setRemoteOffer(const std::string& sdpText, Done done) override {
        GstSDPMessage* sdp = nullptr;
        if (closed_ || gst_sdp_message_new_from_text(sdpText.c_str(), &sdp) != GST_SDP_OK) {
            if (sdp) gst_sdp_message_free(sdp);
            post([done = std::move(done)] { done(std::string("the offer is not a session description")); });
            return;
        }
        if (gst_sdp_message_medias_len(sdp) == 0) {
            gst_sdp_message_free(sdp);
            post([done = std::move(done)] { done(std::string("the offer has no media")); });
            return;
        }
        // The video transceiver exists, send-only, with the offered payload type, before the offer is
        // applied; the encoder branch links to it when the track is added.
        if (!videoPad_) {
            codec_ = chooseVideoCodec(sdpText);
            playoutDelayId_ = offeredVideoExtension(sdpText, kPlayoutDelayUri);
            if (codec_) requestVideoPad();
        }
        auto* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        // The offer made the ICE streams: they take the relays before the answer starts gathering.
        done = [peer = handlerRef_ ? *handlerRef_ : std::weak_ptr<GstPeer>(),
                done = std::move(done)](std::optional<std::string> error) {
            if (auto self = peer.lock(); self && !error && !self->closed_) applyRelays(self->webrtc_, self->relays_);
            done(std::move(error));
        };
        GstPromise* promise = gst_promise_new_with_change_func(onDone, new Completion{&scheduler_, std::move(done)},
                                                               deleteCompletion);
        g_signal_emit_by_name(webrtc_, "set-remote-description", description, promise);
        gst_webrtc_session_description_free(description);
    }

    bool hasRemoteDescription() const override {
        if (closed_) return false;
        GstWebRTCSessionDescription* remote = nullptr;
        g_object_get(webrtc_, "remote-description", &remote, nullptr);
        if (!remote) return false;
        gst_webrtc_session_description_free(remote);
        return true;
    }

    void addIceCandidate(const IceCandidate& candidate) override {
        if (closed_ || candidate.sdp.empty()) return;
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(std::max(candidate.sdpMLineIndex, 0)),
                              candidate.sdp.c_str());
    }

    // The peer's side of the video: appsrc (encoded frames of the shared encoder) ! payloader, linked
    // to the send-only transceiver. Nothing is encoded here.
    std::shared_ptr<RtpSender> addVideoTrack(std::shared_ptr<VideoFrameSink> source, const std::string&,
                                             const std::vector<std::string>&) override {
        if (closed_ || !videoPad_ || !codec_ || videoLinked_) return nullptr;
        auto captured = std::dynamic_pointer_cast<GstCapturedSource>(source);
        if (!captured) return nullptr;
        const bool h264 = codec_->name == "H264";
        auto encoder = encoderFor_ ? encoderFor_(h264) : nullptr;
        GstElement* head = gst_element_factory_make("appsrc", nullptr);
        GstElement* payloader = gst_element_factory_make(h264 ? "rtph264pay" : "rtpvp8pay", nullptr);
        if (!encoder || !head || !payloader) {
            for (GstElement* element : {head, payloader}) {
                if (element) gst_object_unref(gst_object_ref_sink(element));
            }
            core::log(kTag, "Could not build the video branch");
            return nullptr;
        }
        // Encoded frames are never dropped here: a lost one spoils the picture until the next key frame.
        g_object_set(head, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-bytes",
                     guint64(64) << 20, nullptr);
        if (h264) {
            g_object_set(payloader, "config-interval", -1, nullptr);
            gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
        } else {
            gst_util_set_object_arg(G_OBJECT(payloader), "picture-id-mode", "15-bit");
        }
        g_object_set(payloader, "pt", guint(codec_->payloadType), nullptr);
        // Every packet asks the viewer to show its frame as it arrives, where the offer knows how.
        if (playoutDelayId_) {
            GstRTPHeaderExtension* extension = makePlayoutDelayExtension(*playoutDelayId_);
            g_signal_emit_by_name(payloader, "add-extension", extension);
            gst_object_unref(extension);
        }
        gst_bin_add_many(GST_BIN(pipeline_), head, payloader, nullptr);
        GstPad* src = gst_element_get_static_pad(payloader, "src");
        const bool linked = gst_element_link(head, payloader) && gst_pad_link(src, videoPad_) == GST_PAD_LINK_OK;
        gst_object_unref(src);
        if (!linked) {
            core::log(kTag, "Could not link the video branch");
            return nullptr;
        }
        // A viewer that lost the picture asks for a key frame upstream; the encoder is in another pipeline.
        GstPad* headSrc = gst_element_get_static_pad(head, "src");
        gst_pad_add_probe(headSrc, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent,
                          new std::weak_ptr<VideoEncoderPipeline>(encoder), deleteEncoderRef);
        gst_object_unref(headSrc);
        for (GstElement* element : {payloader, head}) gst_element_sync_state_with_parent(element);
        encodedSource_ = GST_ELEMENT(gst_object_ref(head));
        encoder_ = encoder;
        encoder->attachOutput(head);
        frameSink_ = captured;
        videoLinked_ = true;
        captured->start(encoder->input());
        return std::make_shared<GstSender>(std::move(encoder));
    }

    void createAnswer(AnswerDone done) override {
        if (closed_) return;
        auto* holder = new AnswerCompletion{&scheduler_, std::move(done)};
        GstPromise* promise = gst_promise_new_with_change_func(onAnswer, holder, deleteAnswerCompletion);
        g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    }

    void setLocalAnswer(const std::string& sdpText, Done done) override {
        GstSDPMessage* sdp = nullptr;
        if (closed_ || gst_sdp_message_new_from_text(sdpText.c_str(), &sdp) != GST_SDP_OK) {
            if (sdp) gst_sdp_message_free(sdp);
            post([done = std::move(done)] { done(std::string("the answer is not a session description")); });
            return;
        }
        localMids_ = midsOf(sdpText);
        auto* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        GstPromise* promise = gst_promise_new_with_change_func(onDone, new Completion{&scheduler_, std::move(done)},
                                                               deleteCompletion);
        g_signal_emit_by_name(webrtc_, "set-local-description", description, promise);
        gst_webrtc_session_description_free(description);
    }

    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, bool ordered) override {
        if (closed_) return nullptr;
        GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, ordered, "negotiated",
                                                  G_TYPE_BOOLEAN, FALSE, nullptr);
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
        gst_structure_free(options);
        if (!channel) return nullptr;
        auto wrapped = wrapChannel(scheduler_, channel);
        g_object_unref(channel);
        channels_.push_back(wrapped);
        return wrapped;
    }

    IceConnectionState iceConnectionState() const override { return iceState_; }
    PeerConfiguration configuration() const override { return configuration_; }

    // The relays replace the earlier ones on the streams there are, and are set on the streams the
    // next remote description makes before any gathering (setRemoteOffer).
    bool setConfiguration(const PeerConfiguration& configuration) override {
        if (closed_) return false;
        if (const auto stun = peerStunServer(configuration.iceServers, useStunServers_))
            g_object_set(webrtc_, "stun-server", stun->c_str(), nullptr);
        relays_ = relaysOf(configuration.iceServers);
        if (!applyRelays(webrtc_, relays_)) return false;
        configuration_ = configuration;
        return true;
    }

    void clearObserver() override { observer_ = nullptr; }

    void close() override {
        if (closed_) return;
        closed_ = true;
        observer_ = nullptr;
        if (busWatch_) g_source_remove(busWatch_);
        busWatch_ = 0;
        if (auto sink = std::dynamic_pointer_cast<GstCapturedSource>(frameSink_)) sink->detach();
        if (encoder_ && encodedSource_) encoder_->detachOutput(encodedSource_);
        if (encodedSource_) gst_object_unref(encodedSource_);
        encodedSource_ = nullptr;
        // A stopped pipeline tells the viewer nothing, and its browser would keep the channels open
        // for minutes: each is closed first, and the pipeline stops once their resets are out.
        std::vector<GstWebRTCDataChannel*> closing;
        for (const auto& channel : channels_) closing.push_back(channel->beginClose());
        channels_.clear();
        // Handlers that still run until the pipeline has stopped find the peer closed (or gone) and
        // leave it alone; their shared reference is freed only once none can run.
        auto teardown = [closing = std::move(closing), pipeline = std::exchange(pipeline_, nullptr),
                         webrtc = std::exchange(webrtc_, nullptr),
                         handlerRef = std::exchange(handlerRef_, nullptr),
                         rtpSession = std::exchange(rtpSession_, nullptr), rtpbin = std::exchange(rtpbin_, nullptr),
                         dtls = std::exchange(dtls_, nullptr), transceiver = std::exchange(transceiver_, nullptr),
                         videoPad = std::exchange(videoPad_, nullptr)] {
            awaitClosed(closing);
            for (auto* channel : closing) g_object_unref(channel);
            if (pipeline) {
                // Stopped first: webrtcbin's threads end here, so no handler runs after the disconnect.
                gst_element_set_state(pipeline, GST_STATE_NULL);
                if (handlerRef) g_signal_handlers_disconnect_by_data(webrtc, handlerRef);
                if (rtpSession) {
                    if (handlerRef) g_signal_handlers_disconnect_by_data(rtpSession, handlerRef);
                    g_object_unref(rtpSession);
                }
                if (rtpbin) gst_object_unref(rtpbin);
                if (dtls) {
                    if (handlerRef) g_signal_handlers_disconnect_by_data(dtls, handlerRef);
                    gst_object_unref(dtls);
                }
                if (transceiver) gst_object_unref(transceiver);
                if (videoPad) gst_object_unref(videoPad);
                gst_object_unref(pipeline);
            }
            delete handlerRef;
        };
        // Stopping webrtcbin takes 30-100 ms, which the next viewer's offer would otherwise wait for.
        if (auto retirer = retirer_.lock()) {
            retirer->retire(std::move(teardown));
        } else {
            teardown();
        }
    }

    // A key frame as soon as media can flow: the first one, encoded while DTLS was still connecting,
    // was dropped, and the encoder's next periodic one is up to ten seconds away.
    void watchDtls() {
        if (closed_ || dtls_ || !transceiver_) return;
        GstWebRTCRTPSender* sender = nullptr;
        g_object_get(transceiver_, "sender", &sender, nullptr);
        if (!sender) return;
        g_object_get(sender, "transport", &dtls_, nullptr);
        gst_object_unref(sender);
        if (!dtls_) return;
        g_signal_connect(dtls_, "notify::state", G_CALLBACK(onDtlsState), handlerRef_);
        GstWebRTCDTLSTransportState state{};
        g_object_get(dtls_, "state", &state, nullptr);
        if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) requestKeyFrame();
    }

    // The viewer's RTCP is its only steady sign of life while it just watches: Chromium reports about
    // once a second, even on a still screen. Every packet counts, whatever it carries. The media
    // session exists once ICE connects; a viewer that takes no media has none and is not watched.
    void watchRemoteReports() {
        if (closed_ || rtpSession_ || !rtpbin_ || !videoPad_) return;
        GObject* session = nullptr;
        g_signal_emit_by_name(rtpbin_, "get-internal-session", 0u, &session);
        if (!session) return;
        rtpSession_ = session;
        g_signal_connect(rtpSession_, "on-receiving-rtcp", G_CALLBACK(onRemoteReport), handlerRef_);
        core::log(kTag, "Watching the viewer's reports");
    }

    // Asks the encoder for a key frame (a new viewer sees a picture at once).
    void requestKeyFrame() {
        if (encoder_ && !closed_) encoder_->requestKeyFrame();
    }

private:
    // The scheduler outlives every peer; the peer itself may be gone when a promise is answered.
    struct Completion {
        core::Scheduler* scheduler;
        Done done;
    };
    struct AnswerCompletion {
        core::Scheduler* scheduler;
        AnswerDone done;
    };
    static void deleteCompletion(gpointer data) { delete static_cast<Completion*>(data); }
    static void deleteAnswerCompletion(gpointer data) { delete static_cast<AnswerCompletion*>(data); }

    void post(std::function<void()> fn) { scheduler_.post(std::move(fn)); }

    // Runs on a GStreamer thread: reads the reply and queues the completion.
    static void onDone(GstPromise* promise, gpointer data) {
        auto* completion = static_cast<Completion*>(data);
        std::string error = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED
                                ? errorText(gst_promise_get_reply(promise))
                                : "interrupted";
        gst_promise_unref(promise);
        completion->scheduler->post([done = std::move(completion->done), error = std::move(error)] {
            done(error.empty() ? std::nullopt : std::optional<std::string>(error));
        });
    }

    static void onAnswer(GstPromise* promise, gpointer data) {
        auto* completion = static_cast<AnswerCompletion*>(data);
        std::optional<std::string> answer;
        std::string error = "no answer";
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            const GstStructure* reply = gst_promise_get_reply(promise);
            error = errorText(reply);
            GstWebRTCSessionDescription* description = nullptr;
            if (reply && gst_structure_has_field(reply, "answer")) {
                gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
            }
            if (description) {
                advertiseMessageSize(description->sdp);
                gchar* text = gst_sdp_message_as_text(description->sdp);
                answer = text;
                g_free(text);
                gst_webrtc_session_description_free(description);
            } else if (error.empty()) {
                error = "no answer";
            }
        }
        gst_promise_unref(promise);
        completion->scheduler->post([done = std::move(completion->done), answer = std::move(answer), error] {
            done(answer, error.empty() ? std::nullopt : std::optional<std::string>(error));
        });
    }

    static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
        auto weak = *static_cast<std::weak_ptr<GstPeer>*>(data);
        auto self = weak.lock();
        if (!self) return;
        std::string text = candidate ? candidate : "";
        self->post([weak, mline, text = std::move(text)] {
            auto peer = weak.lock();
            if (!peer || !peer->observer_) return;
            IceCandidate local{text, std::nullopt, int32_t(mline)};
            if (mline < peer->localMids_.size() && !peer->localMids_[mline].empty()) local.sdpMid = peer->localMids_[mline];
            peer->observer_->localCandidate(*peer, local);
        });
    }

    static void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
        auto weak = *static_cast<std::weak_ptr<GstPeer>*>(data);
        auto self = weak.lock();
        if (!self) return;
        auto wrapped = wrapChannel(self->scheduler_, channel);
        self->post([weak, wrapped] {
            auto peer = weak.lock();
            if (!peer || peer->closed_) return;
            peer->channels_.push_back(wrapped);
            if (peer->observer_) peer->observer_->remoteChannelOpened(*peer, wrapped);
        });
    }

    static void onIceState(GObject* object, GParamSpec*, gpointer data) {
        auto weak = *static_cast<std::weak_ptr<GstPeer>*>(data);
        GstWebRTCICEConnectionState state{};
        g_object_get(object, "ice-connection-state", &state, nullptr);
        auto self = weak.lock();
        if (!self) return;
        self->post([weak, state] {
            auto peer = weak.lock();
            if (!peer || peer->closed_) return;
            peer->iceState_ = static_cast<IceConnectionState>(state);
            if (peer->iceState_ == IceConnectionState::connected || peer->iceState_ == IceConnectionState::completed)
                peer->watchDtls();
            if (peer->iceState_ == IceConnectionState::connected || peer->iceState_ == IceConnectionState::completed)
                peer->watchRemoteReports();
            if (peer->observer_) peer->observer_->iceConnectionStateChanged(*peer, peer->iceState_);
        });
    }

    // Runs on the session's thread for each report; one notice at a time waits on the main queue.
    static void onRemoteReport(GObject*, GstBuffer*, gpointer data) {
        auto weak = *static_cast<std::weak_ptr<GstPeer>*>(data);
        auto self = weak.lock();
        if (!self || self->reportQueued_.exchange(true)) return;
        self->post([weak] {
            auto peer = weak.lock();
            if (!peer) return;
            peer->reportQueued_ = false;
            if (!peer->closed_ && peer->observer_) peer->observer_->remoteActivity(*peer);
        });
    }

    static void onDtlsState(GObject* object, GParamSpec*, gpointer data) {
        GstWebRTCDTLSTransportState state{};
        g_object_get(object, "state", &state, nullptr);
        if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) return;
        auto weak = *static_cast<std::weak_ptr<GstPeer>*>(data);
        auto self = weak.lock();
        if (!self) return;
        self->post([weak] {
            if (auto peer = weak.lock(); peer && !peer->closed_) {
                peer->requestKeyFrame();
                // The media session may only now exist.
                peer->watchRemoteReports();
            }
        });
    }

    // A streaming thread of the peer's pipeline: key frame requests go on to the shared encoder.
    static GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (!event || !gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
        if (auto encoder = static_cast<std::weak_ptr<VideoEncoderPipeline>*>(data)->lock()) encoder->requestKeyFrame();
        return GST_PAD_PROBE_DROP;  // answered: the sender sees it taken
    }
    static void deleteEncoderRef(gpointer data) { delete static_cast<std::weak_ptr<VideoEncoderPipeline>*>(data); }

    static gboolean onBusMessage(GstBus*, GstMessage* message, gpointer) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(message, &error, &debug);
            core::log(kTag, std::string("Pipeline error: ") + (error && error->message ? error->message : "unknown") +
                                " (" + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": " + (debug ? debug : "") + ")");
            if (error) g_error_free(error);
            g_free(debug);
        }
        return G_SOURCE_CONTINUE;
    }

    void requestVideoPad() {
        const std::string encoding = codec_->name;
        GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                            G_TYPE_STRING, encoding.c_str(), "payload", G_TYPE_INT,
                                            codec_->payloadType, "clock-rate", G_TYPE_INT, 90000, nullptr);
        if (encoding == "H264") {
            // No profile-level-id here: x264's constrained baseline says 42c0xx, the offer 42e0xx (the same
            // profile); a fixed one would refuse the encoder's caps.
            gst_caps_set_simple(caps, "packetization-mode", G_TYPE_STRING, "1", nullptr);
        }
        // The answer names the header extensions its caps carry.
        if (playoutDelayId_) {
            const std::string field = "extmap-" + std::to_string(*playoutDelayId_);
            gst_caps_set_simple(caps, field.c_str(), G_TYPE_STRING, kPlayoutDelayUri, nullptr);
        }
        GstPadTemplate* templ = gst_element_get_pad_template(webrtc_, "sink_%u");
        videoPad_ = gst_element_request_pad(webrtc_, templ, nullptr, caps);
        if (videoPad_) {
            GstWebRTCRTPTransceiver* transceiver = nullptr;
            g_object_get(videoPad_, "transceiver", &transceiver, nullptr);
            if (transceiver) {
                g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                             caps, nullptr);
                transceiver_ = transceiver;
            }
        }
        gst_caps_unref(caps);
    }

    core::Scheduler& scheduler_;
    PeerConnectionObserver* observer_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    EncoderFor encoderFor_;
    std::weak_ptr<PipelineRetirer> retirer_;  // none: the pipeline stops on the closing thread
    std::shared_ptr<VideoEncoderPipeline> encoder_;   // shared with later peers
    GstElement* encodedSource_ = nullptr;        // the appsrc the encoder feeds
    GstPad* videoPad_ = nullptr;
    GstWebRTCRTPTransceiver* transceiver_ = nullptr;
    GstWebRTCDTLSTransport* dtls_ = nullptr;
    GstElement* rtpbin_ = nullptr;
    GObject* rtpSession_ = nullptr;  // rtpbin's session of the video, once ICE connected
    std::atomic<bool> reportQueued_{false};
    bool videoLinked_ = false;
    std::optional<OfferedVideoCodec> codec_;
    std::optional<uint8_t> playoutDelayId_;  // the offer's id of the playout-delay extension
    std::shared_ptr<VideoFrameSink> frameSink_;
    std::vector<std::shared_ptr<GstDataChannel>> channels_;
    std::vector<std::string> localMids_;
    PeerConfiguration configuration_;
    std::vector<GstRelay> relays_;
    IceConnectionState iceState_ = IceConnectionState::newState;
    std::weak_ptr<GstPeer>* handlerRef_ = nullptr;
    guint busWatch_ = 0;
    bool closed_ = false;
    bool useStunServers_ = true;
};

}  // namespace

GstPeerOptions GstPeerOptions::localMode() {
    GstPeerOptions options;
    options.localIceAddresses = {"127.0.0.1"};
    options.interfaceAddresses = true;
    options.iceTcp = false;
    options.useStunServers = false;
    return options;
}

GstPeerConnectionFactory::GstPeerConnectionFactory(core::Scheduler& scheduler, GstPeerOptions options)
    : scheduler_(scheduler), options_(std::move(options)) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    // Its debug output can carry relay credentials: it stays off whatever GST_DEBUG says.
    for (const char* name : {"webrtcbin", "webrtcice", "webrtcnice", "webrtcdatachannel", "webrtcsctptransport",
                             "nice", "dtlsdec", "dtlsenc", "dtlsagent", "dtlsconnection", "dtlscertificate"}) {
        gst_debug_set_threshold_for_name(name, GST_LEVEL_NONE);
    }
    retirer_ = std::make_shared<PipelineRetirer>();
    // Both take a good part of a second and are not needed before a viewer offers: they run beside
    // the agent's start (and its connect) instead of before it. A peer made sooner waits for the
    // encoder through its lock.
    warmup_ = std::thread([this] {
        // The DTLS certificate is made once per process, by the first DTLS element: make it now.
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
        // Most viewers take H.264: its encoder runs before the first offer arrives.
        encoderFor(true);
    });
}

GstPeerConnectionFactory::~GstPeerConnectionFactory() {
    if (warmup_.joinable()) warmup_.join();
}

namespace {

// x264 marks the regions of its frames for transparent huge pages, and the marks outlive the
// frames: the kernel's collapsing thread would gather freed and trimmed pages there back into whole
// huge pages (one page still mapped is enough). Once the encoders rest the marks come off; a woken
// x264 marks its new frames again.
void unmarkHugePageRegions() {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> marked;
    std::ifstream smaps("/proc/self/smaps");
    std::uintptr_t start = 0, end = 0;
    for (std::string line; std::getline(smaps, line);) {
        if (line.rfind("VmFlags:", 0) == 0) {
            if ((line + ' ').find(" hg ") != std::string::npos && end > start) marked.emplace_back(start, end);
            continue;
        }
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        const bool range = dash != std::string::npos && space != std::string::npos && dash < space &&
                           std::isxdigit(static_cast<unsigned char>(line[0]));
        if (!range) continue;
        start = std::stoull(line.substr(0, dash), nullptr, 16);
        end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    }
    for (const auto& [from, to] : marked) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_NOHUGEPAGE);
}

}  // namespace

std::shared_ptr<VideoEncoderPipeline> GstPeerConnectionFactory::encoderFor(bool h264) {
    std::lock_guard lock(encodersMutex_);
    ++encodersHandedOut_;
    auto& encoder = h264 ? h264Encoder_ : vp8Encoder_;
    if (!encoder || !encoder->usable()) {
        encoder = std::make_shared<VideoEncoderPipeline>(h264);
        if (!encoder->usable()) encoder.reset();
    }
    if (encoder) encoder->wake();
    return encoder;
}

// After the closed peers' own teardown, on the same thread. A peer that took an encoder since the
// request keeps them all running: its output may not be attached yet.
void GstPeerConnectionFactory::releaseIdleResources() {
    std::uint64_t handedOut = 0;
    {
        std::lock_guard lock(encodersMutex_);
        handedOut = encodersHandedOut_;
    }
    retirer_->retire([this, handedOut] {
        std::lock_guard lock(encodersMutex_);
        if (encodersHandedOut_ != handedOut) return;
        bool allResting = true;
        for (const auto& encoder : {h264Encoder_, vp8Encoder_}) {
            if (!encoder) continue;
            encoder->rest();
            allResting = allResting && encoder->resting();
        }
        if (allResting) unmarkHugePageRegions();
    });
}

std::shared_ptr<PeerConnection> GstPeerConnectionFactory::createPeerConnection(const PeerConfiguration& configuration,
                                                                               PeerConnectionObserver* observer) {
    auto peer = std::make_shared<GstPeer>(scheduler_, options_, [this](bool h264) { return encoderFor(h264); },
                                          retirer_, observer);
    if (!peer->valid()) return nullptr;
    peer->setConfiguration(configuration);
    peer->start(peer);
    return peer;
}

std::shared_ptr<VideoFrameSink> GstPeerConnectionFactory::createVideoSource() {
    return std::make_shared<GstCapturedSource>();
}

}  // namespace vantorel::media
