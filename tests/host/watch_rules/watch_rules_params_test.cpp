// reflex_run's parameters and the pieces that need no screen: refusals,
// defaults and clamps, the text watch's matching of OCR answers, and the
// numbers of the action summary.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dispatch/host_dispatch.h"
#include "watch/watch_rules.h"

namespace ostrel {
namespace {

// The smallest valid colour watch.
Json color_watch() { return Json{{"kind", "color"}, {"color", "ff0000"}}; }
// An action is required, but an empty object is accepted.
Json rule_with(Json watch) { return Json{{"watch", std::move(watch)}, {"action", Json::object()}}; }
Json params_with(Json rule) { return Json{{"rules", Json::array({std::move(rule)})}}; }

TEST(ReflexRunParams, RefusesBadRequestsBeforeCapturing) {
  // No display is needed: every refusal comes before the first capture.
  Json many = Json::array();
  for (int i = 0; i < 17; ++i) many.push_back(rule_with(color_watch()));
  // The pattern data is not valid base64, so decoding fails before any screen is used.
  Json image = Json{{"kind", "image"}, {"pattern", Json{{"data", "%%%"}}}};
  // Each case pairs the parameters with the exact error text; together the cases show the order of
  // checks: the rules array, the count, then for each rule its watch, kind and kind-specific keys,
  // then the action, then the area.
  struct Case {
    Json params;
    std::string want;
  } cases[] = {
      {Json::object(), "bad_params: missing 'rules' array"},
      {Json{{"rules", Json::object()}}, "bad_params: missing 'rules' array"},
      {Json("rules"), "bad_params: missing 'rules' array"},
      {Json{{"rules", Json::array()}}, "bad_params: 1-16 rules"},
      {Json{{"rules", many}}, "bad_params: 1-16 rules"},
      {params_with(Json(5)), "bad_params: rule missing 'watch'"},
      {params_with(Json{{"action", Json::object()}}), "bad_params: rule missing 'watch'"},
      {params_with(rule_with(Json("color"))), "bad_params: watch missing 'kind' (color | image | text)"},
      {params_with(rule_with(Json{{"kind", 1}})), "bad_params: watch missing 'kind' (color | image | text)"},
      {params_with(rule_with(Json{{"kind", "Color"}, {"color", "ff0000"}})), "bad_params: unknown watch kind 'Color'"},
      {params_with(rule_with(Json{{"kind", "text"}})), "bad_params: text watch missing 'text'"},
      {params_with(rule_with(Json{{"kind", "text"}, {"text", " \t\u3000 "}})), "bad_params: text watch is empty"},
      {params_with(rule_with(Json{{"kind", "color"}, {"color", 0xff0000}})), "bad_params: color watch missing 'color'"},
      {params_with(rule_with(Json{{"kind", "color"}, {"color", "#FF00"}})), "bad_params: color 'FF00' is not rrggbb"},
      {params_with(rule_with(Json{{"kind", "color"}, {"color", "GG0000"}})), "bad_params: color is not hex"},
      {params_with(rule_with(Json{{"kind", "image"}})), "bad_params: image watch missing 'pattern'"},
      // The image decoder's own text comes through unchanged.
      {params_with(rule_with(image)), "bad_params: base64 decode failed: Invalid symbol 37, offset 0."},
      {params_with(rule_with(Json{{"kind", "still"}})), "bad_params: a 'still' watch needs an 'area'"},
      {params_with(Json{{"watch", color_watch()}}), "bad_params: rule missing 'action'"},
      {params_with(Json{{"watch", color_watch()}, {"action", Json{{"click", Json{{"y", 1}}}}}}), "bad_params: click.x"},
      {params_with(Json{{"watch", color_watch()}, {"action", Json{{"click", Json{{"x", "1"}, {"y", 1}}}}}}),
       "bad_params: click.x"},
      {params_with(Json{{"watch", color_watch()}, {"action", Json{{"click", Json{{"x", 1}}}}}}), "bad_params: click.y"},
      {params_with(Json{{"watch", color_watch()}, {"action", Json{{"click", nullptr}}}}), "bad_params: click.x"},
      {params_with(rule_with(Json{{"kind", "color"}, {"color", "ff0000"}, {"area", Json{{"x", 1}}}})),
       "bad_params: area.y missing/not a number"},
      {params_with(rule_with(Json{{"kind", "still"}, {"area", Json{{"x", 1}, {"y", 1}, {"width", 0}, {"height", 1}}}})),
       "bad_params: area width/height must be positive"},
      // The watch is read before the action, the action before the area.
      {params_with(Json{{"watch", Json{{"kind", "text"}, {"area", 3}}}}), "bad_params: text watch missing 'text'"},
      {params_with(Json{{"watch", Json{{"kind", "color"}, {"color", "ff0000"}, {"area", 3}}}}),
       "bad_params: rule missing 'action'"},
      // The first bad rule ends the call, whatever follows.
      {Json{{"rules", Json::array({rule_with(Json{{"kind", "x"}}), Json(1)})}}, "bad_params: unknown watch kind 'x'"},
  };
  for (const auto& c : cases) {
    auto reply = host_dispatch("reflex_run", c.params);
    ASSERT_FALSE(reply) << to_compact_json(c.params);
    EXPECT_EQ(reply.error().text(), c.want) << to_compact_json(c.params);
  }
  // Method names are matched case-sensitively.
  EXPECT_EQ(host_dispatch("reflex_Run", Json::object()).error().text(), "Unknown method: reflex_Run");
}

// The request as read, for one extra key of the call or of its only rule.
WatchRequest read_with(const Json& call_keys, const Json& rule_keys, Json watch = color_watch()) {
  Json rule = rule_with(std::move(watch));
  // The rule keys are merged over the rule and replace keys such as "action"; the call keys are
  // then merged over the whole request.
  rule.update(rule_keys);
  Json params = params_with(rule);
  params.update(call_keys);
  auto request = read_watch_request(params);
  // A refused request is recorded as a failure and replaced by a default one, so the calling test
  // goes on.
  EXPECT_TRUE(request) << request.error().text();
  return request ? std::move(*request) : WatchRequest{};
}

// timeoutMs defaults to 30000 and is clamped to the range 200 to 600000; a negative, fractional or
// string value takes the default. quietMs is kept only as a non-negative integer and is not
// clamped.
TEST(ReflexRunParams, ClampsAndDefaultsTheCallsNumbers) {
  struct Case {
    Json keys;
    int64_t timeout_ms;
    std::optional<uint64_t> quiet_ms;
  } cases[] = {
      {Json::object(), 30000, std::nullopt},
      {Json{{"timeoutMs", 50}}, 200, std::nullopt},
      {Json{{"timeoutMs", 10000000}}, 600000, std::nullopt},
      {Json{{"timeoutMs", -5}, {"quietMs", -1}}, 30000, std::nullopt},
      {Json{{"timeoutMs", 2500.5}, {"quietMs", 2.5}}, 30000, std::nullopt},
      {Json{{"timeoutMs", "1000"}, {"quietMs", "1"}}, 30000, std::nullopt},
      {Json{{"quietMs", 0}}, 30000, 0},
      {Json{{"quietMs", 10000000}}, 30000, 10000000},  // not clamped
  };
  for (const auto& c : cases) {
    WatchRequest r = read_with(c.keys, Json::object());
    EXPECT_EQ(r.timeout_ms, c.timeout_ms) << c.keys;
    EXPECT_EQ(r.quiet_ms, c.quiet_ms) << c.keys;
  }
  EXPECT_FALSE(read_with(Json::object(), Json::object()).display_hint);
  // A display hint is read as given; captureVisible accepts any value here.
  WatchRequest hinted = read_with(Json{{"displayHint", Json{{"x", 5}, {"y", 6}, {"width", 7}, {"height", 8}}},
                                        {"captureVisible", "anything"}},
                                   Json::object());
  ASSERT_TRUE(hinted.display_hint);
  EXPECT_EQ(hinted.display_hint->x, 5);
  EXPECT_EQ(hinted.display_hint->height, 8);
}

// A plain colour rule has no area and no thresholds, a 40 ms interval, unlimited fires and an
// empty action.
TEST(ReflexRunParams, ClampsAndDefaultsTheRulesNumbers) {
  WatchRule plain = std::move(read_with(Json::object(), Json::object()).rules.at(0));
  EXPECT_FALSE(plain.area);
  EXPECT_FALSE(plain.left_below);
  EXPECT_FALSE(plain.reaches_below);
  EXPECT_EQ(plain.present_ms, 0u);
  EXPECT_EQ(plain.delay_ms, 0u);
  EXPECT_EQ(plain.cooldown_ms, 0u);
  EXPECT_EQ(plain.interval_ms, 40u);
  EXPECT_EQ(plain.max_fires, kUnlimitedFires);
  EXPECT_FALSE(plain.stop);
  EXPECT_FALSE(plain.action.keys);
  EXPECT_FALSE(plain.action.click);
  // A new run starts with no fires and is not retired.
  const WatchRuleRun run = start_rule_run(WaitClock::time_point());
  EXPECT_EQ(run.fire_count, 0u);
  EXPECT_FALSE(run.retired);

  // The caps are presentMs 30000, delayMs 5000, cooldownMs 60000 and intervalMs 5000; leftBelow
  // and reachesBelow are kept as given, even when negative, and maxFires 0 is kept.
  WatchRule high = std::move(read_with(Json::object(),
                                        Json{{"when", Json{{"presentMs", 40000}, {"leftBelow", 99.5}, {"reachesBelow", -3}}},
                                             {"delayMs", 9000},
                                             {"cooldownMs", 70000},
                                             {"intervalMs", 9999},
                                             {"maxFires", 0},
                                             {"stop", true}})
                                  .rules.at(0));
  EXPECT_EQ(high.present_ms, 30000u);
  EXPECT_EQ(high.left_below, 99.5);
  EXPECT_EQ(high.reaches_below, -3.0);
  EXPECT_EQ(high.delay_ms, 5000u);
  EXPECT_EQ(high.cooldown_ms, 60000u);
  EXPECT_EQ(high.interval_ms, 5000u);
  EXPECT_EQ(high.max_fires, 0u);
  EXPECT_TRUE(high.stop);

  // Wrong types and fractions take the defaults.
  WatchRule odd = std::move(read_with(Json::object(),
                                       Json{{"when", "soon"},
                                            {"delayMs", -1},
                                            {"cooldownMs", 1.5},
                                            {"intervalMs", 5},
                                            {"maxFires", -2},
                                            {"stop", "true"},
                                            {"action", Json{{"keys", 7}, {"click", Json{{"x", 1.5}, {"y", 2}, {"button", -1}}}}}})
                                 .rules.at(0));
  EXPECT_EQ(odd.present_ms, 0u);
  EXPECT_EQ(odd.delay_ms, 0u);
  EXPECT_EQ(odd.cooldown_ms, 0u);
  EXPECT_EQ(odd.interval_ms, 20u);
  EXPECT_EQ(odd.max_fires, kUnlimitedFires);
  EXPECT_FALSE(odd.stop);
  EXPECT_FALSE(odd.action.keys);
  // A fractional click x is kept, and a negative button becomes 0.
  ASSERT_TRUE(odd.action.click);
  EXPECT_EQ(odd.action.click->x, 1.5);
  EXPECT_EQ(odd.action.click->button, 0u);
  // An action that is not an object is an empty one.
  EXPECT_FALSE(read_with(Json::object(), Json{{"action", 5}}).rules.at(0).action.click);
}

TEST(ReflexRunParams, ReadsEachWatchKind) {
  auto watch_of = [](Json watch) { return std::move(read_with(Json::object(), Json::object(), std::move(watch)).rules.at(0)); };

  // A leading # is optional and the hex digits are case-insensitive; tolerance is clamped to 0 to
  // 255; minWidth 0 is kept, and minHeight defaults to 3.
  WatchRule color = watch_of(Json{{"kind", "color"}, {"color", "#00FF7f"}, {"tolerance", 300}, {"minWidth", 0}});
  const auto& c = std::get<ColorWatch>(color.watch);
  EXPECT_EQ(c.color, (RgbColor{0, 255, 127}));
  EXPECT_EQ(c.tolerance, 255);
  EXPECT_EQ(c.min_width, 0u);  // the region search counts it as 1
  EXPECT_EQ(c.min_height, 3u);
  WatchRule negative = watch_of(Json{{"kind", "color"}, {"color", "000000"}, {"tolerance", -5}});
  EXPECT_EQ(std::get<ColorWatch>(negative.watch).tolerance, 0);

  // The text is lower-cased and split at white space, no-break space included; U+0130 lower-cases
  // to i followed by U+0307. The engine is set only by the exact string "tess", and text rules
  // default to a 250 ms interval.
  WatchRule text = watch_of(Json{{"kind", "text"}, {"text", "Save\u00a0 As \u0130x"}, {"language", "eng"}, {"engine", "tess"}});
  const auto& t = std::get<TextWatch>(text.watch);
  EXPECT_EQ(t.words, (std::vector<std::u32string>{U"save", U"as", U"i\u0307x"}));
  EXPECT_EQ(t.language, "eng");
  EXPECT_TRUE(t.engine);
  EXPECT_EQ(text.interval_ms, 250u);
  EXPECT_FALSE(std::get<TextWatch>(watch_of(Json{{"kind", "text"}, {"text", "a"}, {"engine", "Tess"}}).watch).engine);

  // y 20.7 truncates to 20; a still watch defaults to a still time of 1000 ms and a 100 ms
  // interval, and stillMs is clamped to the range 100 to 30000.
  const Json area = Json{{"x", 10}, {"y", 20.7}, {"width", 30}, {"height", 40}};
  WatchRule still = watch_of(Json{{"kind", "still"}, {"area", area}});
  EXPECT_EQ(std::get<StillWatch>(still.watch).still_ms, 1000u);
  EXPECT_EQ(still.interval_ms, 100u);
  ASSERT_TRUE(still.area);
  EXPECT_EQ(still.area->y, 20u);
  EXPECT_EQ(std::get<StillWatch>(watch_of(Json{{"kind", "still"}, {"area", area}, {"stillMs", 50}}).watch).still_ms, 100u);
  EXPECT_EQ(std::get<StillWatch>(watch_of(Json{{"kind", "still"}, {"area", area}, {"stillMs", 40000}}).watch).still_ms,
            30000u);

  // Two raw RGB pixels.
  WatchRule image = watch_of(Json{{"kind", "image"}, {"pattern", Json{{"data", "AQIDBAUG"}, {"width", 2}, {"height", 1}}}});
  const auto& i = std::get<ImageWatch>(image.watch);
  EXPECT_EQ(i.pattern.width, 2u);
  // Image watches default to a minimum score of 0.8 and a 40 ms interval.
  EXPECT_FLOAT_EQ(i.min_score, 0.8f);
  EXPECT_EQ(image.interval_ms, 40u);
}

// OCR lines with words at known places.
std::vector<OcrLine> ocr_answer(std::vector<std::vector<std::pair<const char*, int>>> lines) {
  std::vector<OcrLine> out;
  // Lines lie at y 10, 30, 50 and so on; each word is 30 by 12 at its given x, and the line's text
  // joins the words with single spaces.
  int y = 10;
  for (const auto& words : lines) {
    OcrLine line;
    for (const auto& [text, x] : words) {
      if (!line.text.empty()) line.text += " ";
      line.text += text;
      line.words.push_back(OcrWord{text, double(x), double(y), 30, 12});
    }
    out.push_back(line);
    y += 20;
  }
  return out;
}

std::vector<std::u32string> watch_words(std::initializer_list<const char32_t*> words) {
  return std::vector<std::u32string>(words.begin(), words.end());
}

// A hit needs the tokens adjacent and in order on one line, matched case-insensitively; the first
// such line wins, and the rect is that of the word holding the first matched token, here SAVE at
// (40, 50).
TEST(TextWatchHit, FindsTheWordsAdjacentAndInOrderOnOneLine) {
  const std::vector<OcrLine> answer = ocr_answer({
      {{"As", 5}, {"File", 40}, {"Save", 80}},                   // in the wrong order
      {{"File", 5}, {"Save", 40}, {"Copy", 80}, {"As", 120}},   // not adjacent
      {{"File", 5}, {"SAVE", 40}, {"As", 80}, {"Copy", 120}},   // the hit
      {{"Save", 5}, {"As", 40}},                                 // a later line loses
  });
  auto hit = find_text_watch_hit(answer, watch_words({U"save", U"as"}));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->x, 40);  // the word holding the first matched token
  EXPECT_EQ(hit->y, 50);
  EXPECT_EQ(hit->width, 30u);
  EXPECT_EQ(hit->height, 12u);

  // * matches the rest of a word, so "Save" at x 80 on the first line is already a hit.
  auto star = find_text_watch_hit(answer, watch_words({U"sa*"}));
  ASSERT_TRUE(star);
  EXPECT_EQ(star->y, 10);  // the first line already has Save
  EXPECT_EQ(star->x, 80);
  // ? matches one character: Copy then As are adjacent on the second line, at y 30.
  auto one = find_text_watch_hit(answer, watch_words({U"c?py", U"as"}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->y, 30);
  // A token must match a whole word; "sav" is not a prefix match.
  EXPECT_FALSE(find_text_watch_hit(answer, watch_words({U"sav"})));
  EXPECT_FALSE(find_text_watch_hit(answer, watch_words({U"file", U"save", U"as", U"copy", U"more"})));
  // An empty answer misses, even for "*".
  EXPECT_FALSE(find_text_watch_hit({}, watch_words({U"*"})));
}

TEST(TextWatchHit, SplitsRecognisedWordsAndReadsTheirRects) {
  // A recognised word holding a blank gives two tokens of the same word.
  std::vector<OcrLine> answer = {OcrLine{"Save\u00a0as", {OcrWord{"Save\u00a0as", 12.9, -3.5, -4.0, 5e12}}}};
  auto hit = find_text_watch_hit(answer, watch_words({U"save", U"as"}));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->x, 12);
  EXPECT_EQ(hit->y, -3);
  EXPECT_EQ(hit->width, 0u);
  EXPECT_EQ(hit->height, 4294967295u);
  // A hit without a usable rect misses; no other place is tried.
  answer[0].words[0].x = std::nan("");
  answer.push_back(ocr_answer({{{"save", 1}, {"as", 2}}})[0]);
  EXPECT_FALSE(find_text_watch_hit(answer, watch_words({U"save", U"as"})));
}

TEST(ActionSummary, RoundsClickCoordinatesHalfAwayFromZero) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{10.4, "10"}, {20.6, "21"}, {300.5, "301"}, {-2.5, "-3"}, {0, "0"}, {1e20, "100000000000000000000"}};
  // Halves round away from zero (300.5 gives 301, -2.5 gives -3), and 1e20 is written out in full
  // decimal digits.
  for (const auto& c : cases) EXPECT_EQ(click_summary_number(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace ostrel
