// The cards scenario (the driver built against the local test site): update, advertisement and
// notice cards from the site's feed; closing, the option off and on.
#include <string>

#include <nlohmann/json.hpp>

#include "scenarios.hpp"
#include "steps.hpp"

namespace e2e {

// The notice cards from the local test site (the driver built against it).
std::vector<Step> cards_steps() {
#ifndef E2E_SITE_URL
  // Without E2E_SITE_URL the scenario cannot reach the test site's feed, so it records a failure
  // and returns no steps for the runner to run.
  check(false, "the cards scenario needs the driver built against the test site");
  return {};
#else
  // Each card under #notice becomes a seven-element array: its kind (update, ad or msg), tag text,
  // title, text, button labels, sponsor line (null when absent) and whether it has the "on" class
  // of the visible card; comparing the whole JSON checks order and content in one step.
  const char* cards_js =
      "return [...document.querySelectorAll('#notice > .card')].map((c) => { "
      "const q = (s) => c.querySelector(s)?.textContent ?? null; "
      "return [['update', 'ad', 'msg'].find((k) => c.classList.contains(k)), q('.tag span'), "
      "q('.title'), q('.text'), [...c.querySelectorAll('.acts button')].map((b) => "
      "b.textContent), q('.sponsor'), c.classList.contains('on')]; });";
  // The middle of the visible card's left frame.
  const char* card_edge_js =
      "const r = document.querySelector('#notice > .card.on').getBoundingClientRect(); "
      "return [r.left, r.top + r.height / 2];";
  // The update card as cards_js serialises it: no sponsor line, so null, and it is the visible
  // card on load, so its last element is true.
  const std::string update =
      R"(["update","UPDATE VERFÜGBAR","Version 9.9.9","Leiser rechnen, lauter hören.",)"
      R"(["Jetzt laden","Was ist neu?"],null,true])";
  // The advertisement has one button and a sponsor line and is not the visible card; it stays
  // second both in the first listing and after the notice is closed.
  const std::string ad =
      R"(["ad","ANZEIGE","Studiokopfhörer","Hört, was ihr mastert.",["Ansehen"],)"
      R"("Werbung von Klangwerk",false])";
  // The site address is checked before any card, so a driver pointed at another site shows up
  // there rather than as a feed mismatch. Closing the notice writes its id to the dismissed list
  // in localStorage under 'vlm', which is why turning the option off and on brings back only two
  // cards, not three.
  return {
      expect_js("the test build's site address",
                "return (await __SHELL__.core.invoke('info')).site;",
                nlohmann::json(E2E_SITE_URL).dump()),
      expect_eventually("cards from the site's feed",
                        "document.querySelectorAll('#notice > .card').length === 3", 200),
      expect_js(
          "update card first, then the advertisement, then the notice", cards_js,
          "[" + update + "," + ad +
              R"(,["msg","HINWEIS","Wartung am Samstag","Die Seite ist kurz nicht erreichbar.",)"
              R"(["Mehr erfahren"],null,false]])"),
      expect_js("the area is shown with three dots",
                "const n = document.getElementById('notice'); return [getComputedStyle(n).display "
                "!== 'none', n.querySelector('.card.on').getBoundingClientRect().height > 40, "
                "n.querySelectorAll('.dots span').length];",
                "[true,true,3]"),
      expect_pixel("the update card's green frame on screen", card_edge_js, 0x30d158),
      screenshot("update"),
      expect_js("a dot shows the notice",
                "document.querySelectorAll('#notice .dots span')[2].click(); "
                "return document.querySelector('#notice .card.on .title').textContent;",
                "\"Wartung am Samstag\""),
      expect_pixel("the notice's grey frame on screen", card_edge_js, 0x1c1c1e),
      screenshot("notice"),
      expect_js("closing the notice keeps it away",
                "document.querySelector('#notice .card.msg .x').click(); "
                "return [document.querySelectorAll('#notice > .card').length, "
                "JSON.parse(localStorage.getItem('vlm')).dismissed];",
                R"([2,["e2e-wartung"]])"),
      expect_js("turning the option off clears the area",
                "document.getElementById('check').click(); "
                "const n = document.getElementById('notice'); "
                "return [n.children.length, getComputedStyle(n).display, "
                "JSON.parse(localStorage.getItem('vlm')).check];",
                R"([0,"none",false])"),
      expect_js("turning it on fetches again",
                "document.getElementById('check').click(); return "
                "JSON.parse(localStorage.getItem('vlm')).check;",
                "true"),
      expect_eventually("the cards are back",
                        "document.querySelectorAll('#notice > .card').length === 2", 200),
      expect_js("update and advertisement, the closed notice stays away", cards_js,
                "[" + update + "," + ad + "]"),
  };
#endif
}

}  // namespace e2e
