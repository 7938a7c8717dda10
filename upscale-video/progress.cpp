/*
 * Reports a job's progress in one of two forms chosen at construction: a bar redrawn in place on
 * standard error, or one JSON object a line on standard output. start() sets the totals and the
 * clock, frame() counts each picture, and finish() or finishShare() closes the report. Rates and
 * remaining time come from the same few counters, so start() has to come before the first frame().
 * In the bar form, shown_ and drawn_ record whether a line stands on the terminal and when it was
 * last drawn.
 */
#include "upscale-video/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/files/files.h"
#include "upscale-video/clock.h"

namespace video {

namespace {

// The result is dropped on purpose: a report that cannot be written is not passed on to the caller
// as an error.
void writeLine(int fd, const std::string& text) { (void)platform::files::writeAll(fd, text.data(), text.size()); }

// Three decimals for the JSON numbers: 23.97602 becomes 23.976.
double rounded(double value) { return std::round(value * 1000) / 1000; }

int terminalWidth() {
    winsize size{};
    // The call fails when standard error is not a terminal, and some terminals report 0 columns;
    // both get 80.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Decimal units: 1500000 bytes read "1.5 MB", and 500 bytes read "0.5 kB".
std::string sizeText(std::int64_t bytes) {
    char text[32];
    if (bytes >= 1000000000)
        std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
    else if (bytes >= 1000000)
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    else
        std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
    return text;
}

}  // namespace

// An empty clock or write function selects the real one; passing others lets a caller control the
// time and catch the output.
Progress::Progress(bool bar, std::function<double()> clock, std::function<void(int, const std::string&)> write)
    : bar_(bar), clock_(clock ? std::move(clock) : steadySeconds), write_(write ? std::move(write) : writeLine) {
    started_ = clock_();
}

std::string Progress::clockText(double seconds) {
    // Rounds before splitting, so 59.6 seconds read "1:00" and not "0:60"; 3725.4 read "1:02:05".
    // Negative times count as 0.
    const auto whole = static_cast<long long>(std::max(0.0, seconds) + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

// The line and its newline go out in one call, so the writer gets a whole JSON line at a time.
void Progress::emit(const std::string& line) { write_(STDOUT_FILENO, line + "\n"); }

double Progress::rate() const {
    const double elapsed = clock_() - started_;
    // Frames finished by an earlier run are left out: with 300 done, 200 of them resumed, and 50
    // seconds gone, the rate is 2. Before any time has passed it is 0, which callers take as
    // unknown.
    return elapsed > 0 ? double(done_ - resumed_) / elapsed : 0;
}

void Progress::notice(const std::string& sentence) {
    if (!bar_) return emit(nlohmann::json{{"event", "notice"}, {"message", sentence}}.dump());
    clear();
    write_(STDERR_FILENO, sentence + "\n");
    // Nothing is drawn before start() has set the totals. The redraw is forced because the bar was
    // just wiped, and the time limit in draw() could leave the line blank.
    if (frames_) draw(true);
}

void Progress::start(std::int64_t frames, std::int64_t chunks, std::int64_t done, int sourceWidth, int sourceHeight,
                     int width, int height) {
    frames_ = frames;
    chunks_ = chunks;
    // Both counters begin at the resumed count, so the bar starts where the last run stopped while
    // the rate starts from nothing.
    done_ = resumed_ = done;
    // Set again here, so that time spent before this call, such as on a model download, does not
    // lower the rate.
    started_ = clock_();
    if (!bar_)
        return emit(nlohmann::json{{"event", "start"},
                                   {"frames", frames},
                                   {"chunks", chunks},
                                   {"done", done},
                                   {"source", {sourceWidth, sourceHeight}},
                                   {"output", {width, height}}}
                        .dump());
    draw(true);
}

void Progress::modelDownload(double fraction) {
    if (!bar_) return emit(nlohmann::json{{"event", "model-download"}, {"fraction", fraction}}.dump());
    clear();
    char text[64];
    std::snprintf(text, sizeof text, "Installing the model: %3.0f%%", fraction * 100);
    write_(STDERR_FILENO, std::string("\r") + text + "\033[K");
    // Lets clear() wipe this line when a notice comes, although draw() did not write it.
    shown_ = true;
    // A negative time means no bar has been drawn yet, so the next draw() does not wait.
    drawn_ = -1;
}

void Progress::frame(std::int64_t chunk) {
    chunk_ = chunk;
    // The cap keeps the count from passing the total, which would make the remaining time negative
    // and the bar too long.
    done_ = std::min(done_ + 1, frames_);
    if (!bar_) {
        const double fps = rate();
        const double elapsed = clock_() - started_;
        return emit(nlohmann::json{{"event", "frame"},
                                   {"done", done_},
                                   {"frames", frames_},
                                   {"chunk", chunk},
                                   {"chunks", chunks_},
                                   {"fps", rounded(fps)},
                                   {"elapsed", rounded(elapsed)},
                                   {"eta", rounded(fps > 0 ? double(frames_ - done_) / fps : 0)}}
                        .dump());
    }
    // The last frame is always drawn; otherwise the time limit could leave the bar just short of
    // full.
    draw(done_ == frames_);
}

// The bar needs nothing here, as it shows the chunk that frame() last recorded.
void Progress::segment(std::int64_t chunk) {
    if (!bar_) emit(nlohmann::json{{"event", "segment"}, {"chunk", chunk}, {"chunks", chunks_}}.dump());
}

void Progress::draw(bool force) {
    const double now = clock_();
    if (!force && drawn_ >= 0 && now - drawn_ < 0.1) return;  // a terminal need not redraw faster than this
    drawn_ = now;
    const double fps = rate();
    char tail[160];
    // The chunk index counts from 0 and is shown from 1, capped at the total. The texts from
    // clockText are temporaries that last until this call ends.
    std::snprintf(tail, sizeof tail, " %lld/%lld frames  %.2f fps  %s  ETA %s  chunk %lld/%lld",
                  static_cast<long long>(done_), static_cast<long long>(frames_), fps,
                  clockText(now - started_).c_str(),
                  fps > 0 ? clockText(double(frames_ - done_) / fps).c_str() : "-:--",
                  static_cast<long long>(std::min(chunk_ + 1, chunks_)), static_cast<long long>(chunks_));
    // One column short of the width: a line that fills it would wrap, and \r would redraw only its tail.
    const int width = terminalWidth() - 1;
    // The 2 is for the brackets. On 80 columns with a tail of 60, 79 - 60 - 2 leaves 17 for the
    // bar; it is at most 40, and below 5 it is left out.
    const int barWidth = std::clamp(width - int(std::string(tail).size()) - 2, 0, 40);
    std::string line = "\r";
    if (barWidth >= 5) {
        // With 30 of 120 frames done, a bar of 17 gets 4 marks. The test avoids dividing by a
        // total of 0.
        const int filled = frames_ ? int(double(done_) / double(frames_) * barWidth) : 0;
        line += '[';
        line.append(filled, '#').append(barWidth - filled, '.') += ']';
    }
    line += tail;
    // The leading \r takes no column, hence the 1 on both sides; the max keeps at least the \r on
    // a very narrow terminal.
    if (int(line.size()) - 1 > width) line.resize(std::max(1, width + 1));
    write_(STDERR_FILENO, line + "\033[K");
    shown_ = true;
}

void Progress::clear() {
    if (bar_ && shown_) write_(STDERR_FILENO, "\r\033[K");
    // Reset even when nothing was wiped, so a second call writes nothing.
    shown_ = false;
}

void Progress::finish(const std::string& output, std::int64_t bytes, const Stages& stages) {
    const double seconds = clock_() - started_;
    const double fps = rate();
    if (!bar_)
        return emit(nlohmann::json{{"event", "done"},
                                   {"frames", frames_},
                                   {"seconds", rounded(seconds)},
                                   {"fps", rounded(fps)},
                                   {"output", output},
                                   {"bytes", bytes},
                                   {"stages",
                                    {{"decode", rounded(stages.decode)},
                                     {"worker", rounded(stages.worker)},
                                     {"encode", rounded(stages.encode)},
                                     {"join", rounded(stages.join)}}}}
                        .dump());
    // Forced, so the finished bar shows the final numbers; the newline that follows leaves it
    // standing above the summary.
    draw(true);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.2f", fps);
    // A file name of any length: the line is put together as a string.
    std::string text(1, '\n');
    // Reads, for example, "1200 frames in 1:00 (20.00 frames a second); ". The name rate is this
    // text by now, which is why the number was taken into fps above.
    text += std::to_string(frames_) + " frames in " + clockText(seconds) + " (" + rate + " frames a second); ";
    text += output + " is " + sizeText(bytes) + ".\n";
    write_(STDERR_FILENO, text);
    shown_ = false;
}

void Progress::finishShare(std::int64_t chunksDone) {
    const double seconds = clock_() - started_;
    if (!bar_)
        return emit(
            nlohmann::json{{"event", "share-done"}, {"chunks", chunksDone}, {"seconds", rounded(seconds)}}.dump());
    draw(true);
    write_(STDERR_FILENO, std::string(1, '\n') + std::to_string(chunksDone) + " chunks of this share done in " +
                              clockText(seconds) + "; --join writes the output once every share is done.\n");
    // The cursor is on a fresh line, so clear() has nothing to wipe.
    shown_ = false;
}

}  // namespace video
