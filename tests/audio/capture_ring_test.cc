// The ring a device capture fills: reads shorter than asked, writes across the end of the storage,
// overflow that keeps the newest second, the depth it comes back to after underruns, and the sound
// of its catch-up.
#include "audio/capture_ring.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/catch_up_tone.h"

namespace quarnelo::audio::internal {
namespace {

constexpr std::size_t kCapacity = CaptureRing::kCapacityFrames;

// Frame f carries (f, -f), so every frame read back names the frame that was pushed.
std::vector<float> Frames(std::size_t first, std::size_t count) {
  std::vector<float> samples(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[2 * i] = static_cast<float>(first + i);
    samples[2 * i + 1] = -static_cast<float>(first + i);
  }
  return samples;
}

TEST(CaptureRingTest, ReadsBackWhatSurvivesOldestFirst) {
  struct Push {
    std::size_t first;  // number of the first frame; kSilence for a hole
    std::size_t count;
  };
  constexpr std::size_t kSilence = ~std::size_t{0};
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    std::size_t drained_before_last;  // frames read (and discarded) before the last push
    std::size_t asked;
    std::vector<float> expected;  // zero-filled to `asked`
  };
  auto frames = [](std::size_t first, std::size_t count) { return Frames(first, count); };
  auto then = [](std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"short read is zero-filled", {{0, 100}}, 0, 480, frames(0, 100)},
      {"nothing pushed reads silence", {}, 0, 480, {}},
      {"a hole reads as zeros", {{0, 10}, {kSilence, 5}, {10, 5}}, 0, 20,
       then(then(frames(0, 10), std::vector<float>(10, 0.0f)), frames(10, 5))},
      {"write across the end of the storage", {{0, kCapacity - 100}, {kCapacity - 100, 480}},
       kCapacity - 200, 580, frames(kCapacity - 200, 580)},
      {"overflow keeps the newest second in order", {{0, kCapacity}, {kCapacity, 1000}}, 0,
       kCapacity, frames(1000, kCapacity)},
      {"a push longer than the ring keeps its newest second", {{0, 10}, {10, kCapacity + 500}}, 0,
       kCapacity + 20, frames(510, kCapacity)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRing ring;
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      const Push& push = c.pushes[i];
      if (i + 1 == c.pushes.size() && c.drained_before_last > 0) {
        std::vector<float> discard(2 * c.drained_before_last);
        ASSERT_EQ(ring.Read(discard.data(), c.drained_before_last), c.drained_before_last);
      }
      if (push.first == kSilence) {
        ring.Push(nullptr, push.count);
      } else {
        const std::vector<float> samples = Frames(push.first, push.count);
        ring.Push(samples.data(), push.count);
      }
    }
    std::vector<float> read(2 * c.asked, 7.0f);
    EXPECT_EQ(ring.Read(read.data(), c.asked), c.expected.size() / 2);
    std::vector<float> expected = c.expected;
    expected.resize(2 * c.asked, 0.0f);
    EXPECT_EQ(read, expected);
    std::vector<float> after(2, 7.0f);
    EXPECT_EQ(ring.Read(after.data(), 1), 0u) << "everything was taken";
    EXPECT_EQ(after, std::vector<float>(2, 0.0f));
  }
}

TEST(CaptureRingTest, UnalignedBytesAndEmptyRequests) {
  CaptureRing ring;
  const std::vector<float> samples = Frames(1, 3);
  std::vector<unsigned char> bytes(1 + samples.size() * sizeof(float));
  std::memcpy(bytes.data() + 1, samples.data(), samples.size() * sizeof(float));
  ring.Push(bytes.data() + 1, 3);
  float untouched = 5.0f;
  EXPECT_EQ(ring.Read(nullptr, 3), 0u);
  EXPECT_EQ(ring.Read(&untouched, 0), 0u);
  EXPECT_EQ(untouched, 5.0f);
  std::vector<float> read(6);
  EXPECT_EQ(ring.Read(read.data(), 3), 3u);
  EXPECT_EQ(read, samples);
}

// A capture that stalls now and then, against the mix's 10 ms reads. Time runs in frames: read k
// happens at k x 480, and piece j (frames j x piece to (j + 1) x piece - 1) reaches the ring 100
// frames after its last frame was captured, unless the capture is stalled then; a stall holds the
// pieces due and hands them over when it ends, one by one, all in one piece, or not at all. The
// delay of a read is its time minus the capture time of the last frame it returns.
//
// Once a stall has settled, the reads play on from frame to frame with no cut: each frame is the
// one after the last, or up to 1 / kTrimEvery further on while late audio is trimmed, which no
// listener hears (a cut of even one frame, crossfaded, steps 1.5 frames or more). On a loaded
// machine the capture also comes a block late now and then, after the stalls as well: each such
// read leaves less than a block behind it, and the catch-up must go on through them. On a more
// loaded machine (load 35 to 66) it also pauses now and then, three blocks at a time: once the
// cushion has come down below that, such a pause is a real underrun, its late audio is cut a
// settle window later (those reads are not judged), and the cushion waits 5 s of reads before it
// shrinks again (a pause that recurs would need it); that load's margin is a spare window more.
TEST(CaptureRingTest, UnderrunsDoNotAddUpToDelay) {
  enum class Backlog { kPieces, kOnePiece, kLost };
  constexpr std::size_t kBlock = 480;
  constexpr std::size_t kBase = 1000;  // frame numbers start here, so no frame reads as silence
  constexpr std::size_t kLatency = 100;
  constexpr float kFastest = 1.0f + 1.0f / CaptureRing::kTrimEvery;  // frames played per frame
  struct Case {
    const char* name;
    std::size_t piece;
    Backlog backlog;
    std::size_t stalls;  // stall i begins at block 100 + spacing x i and lasts from shortest to
    std::size_t spacing;  // longest blocks: shortest + 7 i modulo the spread
    std::size_t shortest, longest;
    std::size_t smooth;        // blocks after a stall from which no read cuts the audio
    std::size_t settle;        // blocks after a stall before the delay is judged
    std::size_t max_change;    // largest change of the delay from the first full read; 0: none
    std::size_t min_rise;      // the least the stalls must have raised the delay by
    std::size_t quiet_blocks;  // the last reads, which must all be full
    std::size_t late_every = 0;  // after the stalls, the capture is late every so many reads,
    std::size_t late_reads = 1;  // for so many reads (more than one: a pause)
  };
  // Late audio is cut once it has stayed late through the settle window of reads; stalls this far
  // apart are lone ones, each after the window within which an underrun teaches the ring a cushion.
  constexpr std::size_t kSettle = CaptureRing::kSettleFrames / kBlock;
  // A burst of stalls close together teaches the ring a cushion of up to 500 ms; after the last
  // one the delay must be back within 5 s and the cushion at one frame in kTrimEvery (53 s), and a
  // second more for the late audio a capture a block late holds back now and then, without a cut
  // after the first second.
  constexpr std::size_t kCatchUp =
      (CaptureRing::kQuietFrames + CaptureRing::kMaxCushionFrames * CaptureRing::kTrimEvery) /
          kBlock +
      100;
  // A capture that pauses now and then holds the cushion for a spare window of reads once or twice
  // near the end of the catch-up.
  constexpr std::size_t kCatchUpPausing = kCatchUp + CaptureRing::kQuietFrames / kBlock;
  const Case cases[] = {
      {"a backlog handed over piece by piece", kBlock, Backlog::kPieces, 40, 80, 1, 5, kSettle,
       kSettle, kBlock, 0, 100},
      {"a backlog handed over in one piece", kBlock, Backlog::kOnePiece, 40, 80, 1, 5, 300, 300,
       kBlock, 0, 100},
      {"a backlog the capture lost", kBlock, Backlog::kLost, 40, 80, 1, 5, 1, 0, kBlock, 0, 100},
      {"pieces larger than a block settle without underruns", 2048, Backlog::kPieces, 0, 0, 0, 0,
       0, 0, 0, 0, 300},
      {"a burst of 100-300 ms stalls, then quiet", kBlock, Backlog::kPieces, 58, 69, 10, 30, 100,
       kCatchUp, kBlock, 20 * kBlock, kCatchUp},
      {"a burst of 100-300 ms stalls handed over in one piece, then quiet", kBlock,
       Backlog::kOnePiece, 58, 69, 10, 30, 300, kCatchUp, kBlock, 20 * kBlock, kCatchUp},
      {"a burst of 300-700 ms stalls, then quiet", kBlock, Backlog::kPieces, 30, 90, 30, 70, 100,
       kCatchUp, kBlock, 40 * kBlock, kCatchUp},
      {"a burst of 300-700 ms stalls, then a capture a block late every second", kBlock,
       Backlog::kPieces, 30, 90, 30, 70, 100, kCatchUp, kBlock, 40 * kBlock, kCatchUp, 100},
      {"a burst of 300-700 ms stalls, then a capture that pauses 30 ms every 10 s", kBlock,
       Backlog::kPieces, 30, 90, 30, 70, 100, kCatchUpPausing, kBlock, 40 * kBlock, 100, 1000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t blocks = 100 + c.spacing * c.stalls + c.settle + 100 + 500;
    auto stalled = [&](std::size_t k) {
      for (std::size_t i = 0; i < c.stalls; ++i) {
        const std::size_t begin = 100 + c.spacing * i;
        const std::size_t length = c.shortest + 7 * i % (c.longest - c.shortest + 1);
        if (k >= begin && k < begin + length) return true;
      }
      return false;
    };
    CaptureRing ring;
    std::size_t next_piece = 0;
    std::size_t last_stall_end = 0;
    bool was_stalled = false;
    bool have_baseline = false;
    long long baseline = 0;
    long long worst_change = 0;
    long long rise = 0;
    std::size_t short_reads_at_end = 0;
    std::size_t cuts = 0;
    float previous = -1.0f;  // the last frame of the last full read; -1: none
    std::vector<float> block(2 * kBlock);
    for (std::size_t k = 0; k < blocks; ++k) {
      const std::size_t now = k * kBlock;
      std::size_t due = next_piece;
      while ((due + 1) * c.piece + kLatency <= now) ++due;
      const bool late = c.late_every > 0 && k >= 100 + c.spacing * c.stalls &&
                        k % c.late_every < c.late_reads;
      if (stalled(k)) {
        was_stalled = true;
      } else if (due > next_piece && !late) {
        if (was_stalled && c.backlog == Backlog::kLost) next_piece = due - 1;
        if (was_stalled && c.backlog == Backlog::kOnePiece) {
          const std::vector<float> all =
              Frames(kBase + next_piece * c.piece, (due - next_piece) * c.piece);
          ring.Push(all.data(), (due - next_piece) * c.piece);
        } else {
          for (std::size_t j = next_piece; j < due; ++j) {
            const std::vector<float> piece = Frames(kBase + j * c.piece, c.piece);
            ring.Push(piece.data(), c.piece);
          }
        }
        next_piece = due;
        if (was_stalled) last_stall_end = k;
        was_stalled = false;
      }
      const std::size_t got = ring.Read(block.data(), kBlock);
      if (k + c.quiet_blocks >= blocks && got < kBlock) ++short_reads_at_end;
      if (got < kBlock) {
        previous = -1.0f;
        continue;
      }
      // A pause's own underrun and the cut of its late audio.
      const bool pausing = c.late_reads > 1 && k >= 100 + c.spacing * c.stalls &&
                           k % c.late_every < c.late_reads + kSettle + 10;
      // Frame numbers above 2^21 are held to a quarter of a frame: a step of 1 (up to kFastest
      // while trimming) may read a quarter more or less.
      const bool smooth = (last_stall_end == 0 || k >= last_stall_end + c.smooth) && !pausing;
      if (smooth && previous >= 0.0f) {
        const float advance = block[2 * kBlock - 2] - previous;
        if (advance > kBlock * kFastest + 0.5f) {
          ADD_FAILURE() << "read " << k << " plays " << advance << " frames in " << kBlock;
          ++cuts;
        }
        for (std::size_t i = 0; i < kBlock; ++i) {
          const float step = block[2 * i] - (i == 0 ? previous : block[2 * i - 2]);
          if (step < 0.5f || step > kFastest + 0.26f) {
            ADD_FAILURE() << "read " << k << " frame " << i << " steps " << step;
            ++cuts;
            break;
          }
        }
      }
      if (cuts >= 3) break;
      previous = block[2 * kBlock - 2];
      const auto delay =
          static_cast<long long>(now) - (static_cast<long long>(block[2 * kBlock - 2]) -
                                         static_cast<long long>(kBase));
      if (!have_baseline) {
        have_baseline = true;
        baseline = delay;
      }
      rise = std::max(rise, delay - baseline);
      if ((last_stall_end == 0 || k >= last_stall_end + c.settle) && !pausing) {
        worst_change = std::max(worst_change, std::llabs(delay - baseline));
      }
    }
    EXPECT_TRUE(have_baseline);
    if (c.max_change > 0) {
      EXPECT_LE(worst_change, static_cast<long long>(c.max_change));
    }
    EXPECT_GE(rise, static_cast<long long>(c.min_rise)) << "the stalls hardly delayed the track";
    EXPECT_EQ(short_reads_at_end, 0u);
  }
}

// On a loaded machine the capture may hand over 100 ms at a time, or the mix may read 100 ms of
// blocks back to back; a ring that cut every burst back to two blocks would underrun until the
// next. Reads start before the first push, as the mix's do while the device opens.
TEST(CaptureRingTest, ABurstyCaptureSettlesWithoutUnderruns) {
  constexpr std::size_t kBlock = 480;
  constexpr std::size_t kBurst = 10;  // blocks per burst
  constexpr std::size_t kBase = 1000;
  constexpr std::size_t kSteps = 800;
  constexpr std::size_t kJudged = 300;  // the last steps, whose reads must all be full
  struct Case {
    const char* name;
    bool bursty_capture;  // else the reader is bursty and the capture pushes every block
  };
  const Case cases[] = {{"the capture is bursty", true}, {"the reader is bursty", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRing ring;
    std::vector<float> block(2 * kBlock);
    std::size_t pushed = 0;  // blocks
    std::size_t short_reads = 0;
    long long worst_delay = 0;
    for (std::size_t k = 0; k < kSteps; ++k) {
      const std::size_t now = k * kBlock;
      if (k >= 20 && (!c.bursty_capture || k % kBurst == 0)) {
        for (; pushed < k; ++pushed) {
          const std::vector<float> piece = Frames(kBase + pushed * kBlock, kBlock);
          ring.Push(piece.data(), kBlock);
        }
      }
      const std::size_t reads = c.bursty_capture ? 1 : (k % kBurst == kBurst - 1 ? kBurst : 0);
      for (std::size_t r = 0; r < reads; ++r) {
        const std::size_t got = ring.Read(block.data(), kBlock);
        if (k + kJudged < kSteps) continue;
        if (got < kBlock) {
          ++short_reads;
          continue;
        }
        worst_delay = std::max(
            worst_delay, static_cast<long long>(now) - (static_cast<long long>(block[2 * kBlock - 2]) -
                                                        static_cast<long long>(kBase)));
      }
    }
    EXPECT_EQ(short_reads, 0u);
    EXPECT_LE(worst_delay, static_cast<long long>(kBurst * kBlock + CaptureRing::kTargetFrames +
                                                  CaptureRing::kMaxCushionFrames));
  }
}

// Dropping late audio jumps ahead in the signal; the read fades over from the audio it drops.
TEST(CaptureRingTest, TheCutFadesFromTheDroppedAudio) {
  constexpr std::size_t kBlock = 480;
  CaptureRing ring;
  std::vector<float> block(2 * kBlock);
  const std::vector<float> first = Frames(0, kBlock);
  ring.Push(first.data(), kBlock);
  ASSERT_EQ(ring.Read(block.data(), kBlock), kBlock);
  ASSERT_EQ(ring.Read(block.data(), kBlock), 0u) << "an underrun of one block";
  // The late block and a current one, then one block per read: the ring stays a block deeper
  // than it needs, and once that has lasted through the settle window the late block is cut.
  std::size_t next = 1;
  for (; next <= 2; ++next) ring.Push(Frames(next * kBlock, kBlock).data(), kBlock);
  constexpr std::size_t kFade = CaptureRing::kFadeFrames;
  float from = kBlock;  // the first frame a read without a cut would return
  std::size_t reads = 0;
  for (; reads <= CaptureRing::kSettleFrames / kBlock + 1; ++reads, ++next) {
    ring.Push(Frames(next * kBlock, kBlock).data(), kBlock);
    ASSERT_EQ(ring.Read(block.data(), kBlock), kBlock);
    if (block[2 * kFade] != from + kFade) break;
    from += kBlock;
  }
  ASSERT_LE(reads, CaptureRing::kSettleFrames / kBlock + 1) << "nothing was cut";
  // The late block from..from + 479 is dropped; the read plays the next one, faded in from it.
  EXPECT_GT(block[0], from);
  EXPECT_LT(block[0], from + 480.0f / static_cast<float>(kFade));
  for (std::size_t i = 1; i < kFade; ++i) {
    EXPECT_GT(block[2 * i], block[2 * (i - 1)]) << "frame " << i;
    EXPECT_FLOAT_EQ(block[2 * i + 1], -block[2 * i]) << "frame " << i;
  }
  for (std::size_t i = kFade; i < kBlock; ++i) {
    ASSERT_EQ(block[2 * i], from + static_cast<float>(kBlock + i)) << "frame " << i;
  }
}

// What the capture delivers is played, every frame in order, once the ring has settled: silence
// read while the device opened is not owed, and a server that pauses over and over teaches the ring
// a cushion for its pauses instead of losing a pause's worth of audio each time. Per block the
// capture makes one block; it hands nothing over while paused and the backlog when it resumes (in
// one piece or block by block), and the first push may hold a start-up buffer of several blocks.
TEST(CaptureRingTest, RecurringPausesAndAStartInDebtLoseNoAudio) {
  constexpr std::size_t kBlock = 480;
  constexpr std::size_t kBase = 1000;
  constexpr std::size_t kSteps = 700;
  constexpr std::size_t kJudged = 300;  // the last steps, which must play every frame in order
  struct Case {
    const char* name;
    std::size_t silent_reads;  // reads before the first push, as while the device opens
    std::size_t first_push;    // blocks in the first push
    std::size_t pause;         // blocks per pause (0: none)
    std::size_t run;           // blocks between pauses
    bool backlog_in_pieces;
    std::size_t late_every = 0;   // the reader wakes `late` blocks late every so many (0: never)
    std::size_t late = 0;         // and then reads the blocks it missed back to back
    std::size_t slow_resume = 0;  // every third pause lasts this many blocks longer
  };
  const Case cases[] = {
      {"a start-up buffer after 2.5 seconds of silence", 250, 10, 0, 0, false},
      {"pauses of 60 ms every 120 ms", 10, 1, 6, 6, false},
      {"pauses of 100 ms every 150 ms", 10, 1, 10, 5, true},
      {"pauses of 250 ms every 350 ms", 10, 1, 25, 10, false},
      {"pauses of 250 ms every 350 ms, handed over block by block", 10, 1, 25, 10, true},
      // A loaded machine. A reader that woke late finds the ring full of audio it is about to
      // read back to back, and a pause that now and then lasts longer needs the depth the shorter
      // ones leave spare: cutting either as late audio starves the next pause.
      {"pauses of 100 ms every 150 ms, a reader 100 ms late every 450 ms", 10, 1, 10, 5, false,
       45, 10},
      {"pauses of 100 ms every 150 ms, every third one 30 ms longer", 10, 1, 10, 5, true, 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRing ring;
    std::vector<float> block(2 * kBlock);
    std::size_t made = 0;    // blocks the capture has made
    std::size_t pushed = 0;  // blocks handed over
    std::size_t short_reads = 0;
    std::size_t skips = 0;  // reads that do not go on from the frame the last one ended at
    float last = 0.0f;
    long long worst_delay = 0;
    for (std::size_t k = 0; k < kSteps; ++k) {
      if (k >= c.silent_reads) {
        made = std::max(made + 1, c.first_push);
        const std::size_t since = k - c.silent_reads;
        const std::size_t cycle = c.pause + c.run;
        const std::size_t pause =
            c.pause + (c.slow_resume > 0 && since >= 20 && (since - 20) / cycle % 3 == 2 ? c.slow_resume : 0);
        const bool paused = c.pause > 0 && since >= 20 && (since - 20) % cycle < std::min(pause, cycle - 1);
        for (; !paused && pushed < made;) {
          const std::size_t blocks = c.backlog_in_pieces ? 1 : made - pushed;
          const std::vector<float> piece = Frames(kBase + pushed * kBlock, blocks * kBlock);
          ring.Push(piece.data(), blocks * kBlock);
          pushed += blocks;
        }
      }
      // A late reader reads nothing for `late` blocks, then every block it missed.
      const std::size_t phase = c.late_every > 0 ? k % c.late_every : c.late + 1;
      const std::size_t reads = phase < c.late ? 0 : phase == c.late ? c.late + 1 : 1;
      for (std::size_t r = 0; r < reads; ++r) {
        const std::size_t got = ring.Read(block.data(), kBlock);
        if (k + kJudged < kSteps) {
          if (got > 0) last = block[2 * got - 2];
          continue;
        }
        if (got < kBlock) ++short_reads;
        if (got > 0 && block[CaptureRing::kFadeFrames * 2] != last + 1.0f + CaptureRing::kFadeFrames) {
          ++skips;
        }
        if (got > 0) last = block[2 * got - 2];
        worst_delay = std::max(worst_delay, static_cast<long long>(made * kBlock) -
                                                (static_cast<long long>(last) -
                                                 static_cast<long long>(kBase) + 1));
      }
    }
    EXPECT_EQ(short_reads, 0u);
    EXPECT_EQ(skips, 0u);
    EXPECT_LE(worst_delay, static_cast<long long>((c.first_push + c.pause + c.slow_resume + c.late) * kBlock +
                                                  CaptureRing::kTargetFrames + kBlock));
  }
}

// A trimming read resamples from frames around the ones it consumes: the last ones played before
// them, which a nearly full ring has already overwritten with new audio, and some after the last
// one consumed, which a read much longer than the pieces pushed may find missing (the storage
// there still holds audio a second old). Either way it must trim less, not read them: every
// frame still follows the one before.
TEST(CaptureRingTest, ATrimmingReadStaysWithinWhatTheRingHolds) {
  constexpr std::size_t kBase = 1000;
  constexpr float kFastest = 1.0f + 1.0f / CaptureRing::kTrimEvery;
  struct Case {
    const char* name;
    std::size_t read;     // frames per read
    std::size_t piece;    // frames per push; a read's worth is pushed before each read
    std::size_t backlog;  // frames handed over at once, late, after 6 s of steady reads
  };
  const Case cases[] = {
      {"the frames before the read overwritten", 480, 10, CaptureRing::kCapacityFrames - 480 - 10},
      {"the frames after the read not yet pushed", 2000, 10, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRing ring;
    std::vector<float> block(2 * c.read);
    std::size_t pushed = 0;
    const auto push = [&](std::size_t frames) {
      for (std::size_t done = 0; done < frames; done += c.piece) {
        const std::vector<float> piece = Frames(kBase + pushed, c.piece);
        ring.Push(piece.data(), c.piece);
        pushed += c.piece;
      }
    };
    const std::size_t six_seconds = 6 * 48'000 / c.read;
    float previous = -1.0f;
    for (std::size_t k = 0; k < 3 * six_seconds; ++k) {
      // One read comes short (the ring owes it), and six seconds later the capture hands over
      // audio it held back.
      if (k != 1) push(c.read);
      if (k == six_seconds) push(c.backlog);
      const std::size_t got = ring.Read(block.data(), c.read);
      if (k < 2) continue;
      ASSERT_EQ(got, c.read) << "read " << k;
      for (std::size_t i = previous < 0.0f ? 1 : 0; i < c.read; ++i) {
        const float step = block[2 * i] - (i == 0 ? previous : block[2 * i - 2]);
        if (step < 0.5f || step > kFastest + 0.26f) {
          ADD_FAILURE() << "read " << k << " frame " << i << " steps " << step;
          break;
        }
      }
      previous = block[2 * c.read - 2];
    }
  }
}

// While the ring catches up, a read plays 485 frames in 480: the position it reads from moves by a
// fraction of a frame that sweeps from 0 to 1 five times a block, at 500 Hz. Resampled through a
// short polynomial, that sweep modulates a high tone into spurs 500 Hz either side of it (-29 dBc
// at 10 kHz); band-limited, the tone stays clean. Every sample is also judged against the tone at
// the position it was read from, so the seams between reads, and the catch-up's first and last
// reads, count as well as the middle of it.
TEST(CaptureRingTest, TheCatchUpKeepsATonesSpectrumClean) {
  for (const std::size_t hertz : {1'000u, 5'000u, 10'000u, 12'000u, 15'000u, 16'000u}) {
    SCOPED_TRACE(hertz);
    const test::CatchUpTone tone = test::PlayToneThroughCatchUp(hertz);
    EXPECT_TRUE(tone.continuous) << "a read after the stalls came short or cut";
    ASSERT_GE(tone.longest_run, 200u) << "the ring never caught up for long";
    EXPECT_LE(tone.spur_dbc, -90.0);
    EXPECT_LE(tone.worst_error_db, -90.0);
  }
}

}  // namespace
}  // namespace quarnelo::audio::internal
