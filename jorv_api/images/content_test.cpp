// Pictures from outside: SVG that could run script or reach outside the document in any of
// the spellings a browser still reads, content that is not of its declared type, and the
// drawings and rasters that must pass.
#include "images/content.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace images {
namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x02\x80\0\0\x01\xe0\x08\x06\0\0\0", 29) +
                         std::string(40, '\0');
const std::string kGif = std::string("GIF89a\x03\x00\x02\x00\x80\x00\x00", 13) + std::string(20, '\0');

std::string svg(const std::string& inner, const std::string& rootAttrs = "") {
  return R"x(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink")x" + rootAttrs + ">" +
         inner + "</svg>";
}

TEST(SvgCheck, HostileDocumentsAreRefused) {
  const std::string hostile[] = {
      svg("<script>alert(1)</script>"),
      svg("", R"x( onload="alert(1)")x"),
      svg(R"x(<rect onclick="x"/>)x"),
      svg(R"x(<a href="javascript:alert(1)"><rect/></a>)x"),
      // References spelled so that a text filter misses them.
      svg(R"x(<use href="&#106;avascript:alert(1)"/>)x"),
      svg(R"x(<use href="&#x6A;avascript:alert(1)"/>)x"),
      svg("<use href=\"java\tscript:alert(1)\"/>"),
      svg(R"x(<use href="java&#9;script:alert(1)"/>)x"),
      svg(R"x(<use href=" JaVaScRiPt:alert(1)"/>)x"),
      svg("<use href=\"\x01javascript:alert(1)\"/>"),
      svg(R"x(<use xlink:href="https://evil.example/x.svg#a"/>)x"),
      svg(R"x(<use href="data:image/svg+xml;base64,PHN2Zz48L3N2Zz4="/>)x"),
      svg(R"x(<image href="data:image/png;base64,PHN2Zz48L3N2Zz4="/>)x"),  // "png" that is markup
      // Animation can set any attribute, href included.
      svg(R"x(<animate attributeName="href" to="javascript:alert(1)"/>)x"),
      svg(R"x(<set attributeName="xlink:href" to="javascript:alert(1)"/>)x"),
      svg(R"x(<animateTransform/>)x"),
      // Style sheets and what they can load or run.
      svg(R"x(<style>@import url("javascript:alert(1)");</style>)x"),
      svg(R"x(<style>@im&#112;ort url(x.css);</style>)x"),
      svg(R"x(<style><![CDATA[@import "x.css";]]></style>)x"),
      svg(R"x(<style>rect { fill: url(https://evil.example/x) }</style>)x"),
      svg(R"x(<style>@\69mport "x.css";</style>)x"),
      svg(R"x(<rect style="background:url('//evil.example')"/>)x"),
      svg(R"x(<rect fill="url(https://evil.example/#g)"/>)x"),
      svg(R"x(<rect style="behavior: url(#x) ; -moz-binding:x"/>)x"),
      // Elements and names outside the allow-list, and other namespaces.
      svg(R"x(<foreignObject><body xmlns="http://www.w3.org/1999/xhtml"/></foreignObject>)x"),
      svg(R"x(<iframe src="x"/>)x"),
      svg(R"x(<g xmlns="http://www.w3.org/1999/xhtml"><rect/></g>)x"),
      svg(R"x(<h:script xmlns:h="http://www.w3.org/1999/xhtml">alert(1)</h:script>)x"),
      svg(R"x(<rect h:onload="x" xmlns:h="http://www.w3.org/1999/xhtml"/>)x"),
      svg(R"x(<a><rect/></a>)x"),
      svg("", R"x( xmlns:x="javascript:alert(1)")x"),
      // Documents that are not one plain SVG.
      R"x(<?xml-stylesheet href="javascript:alert(1)"?>)x" + svg(""),
      svg("<?php x ?>"),
      R"x(<?xml version="1.0"?><?xml version="1.0"?>)x" + svg(""),
      R"x(<!DOCTYPE svg [<!ENTITY x SYSTEM "file:///etc/passwd">]><svg>&x;</svg>)x",
      R"x(<html><svg/></html>)x",
      svg("") + "<svg/>",
      "<svg",
      "",
      // A declaration closed as an element: a reader that skips declarations reads no document.
      R"x(<?xml veron="1.0"/>o?xml-st><svg ></svg>=rg/201?>)x",
      std::string("<svg xmlns=\"http://www.w3.org/2000/svg\"/>\0<script>alert(1)</script>", 67),
  };
  for (const auto& s : hostile) EXPECT_TRUE(CheckSvg(s)) << s;
}

TEST(SvgCheck, DrawingsPass) {
  const std::string png64 = base::Base64Encode(kPng);
  const std::string drawings[] = {
      svg(""),
      R"x(<?xml version="1.0" encoding="UTF-8"?><!-- made by hand -->)x" + svg(R"x(<rect width="1"/>)x"),
      svg(R"x(<defs><linearGradient id="g"><stop offset="0" stop-color="#fff"/></linearGradient></defs>)x"
          R"x(<rect fill="url(#g)" style="fill: url('#g'); stroke:#000"/><use xlink:href="#g"/><use href=""/>)x"),
      svg(R"x(<style>.a{fill:red}</style><g class="a" transform="scale(2)"><path d="M0 0L1 1z"/></g>)x"),
      svg(R"x(<text x="1" font-family="Sans">javascript: is only text here</text>)x"),
      svg(R"x(<image width="2" href="data:image/png;base64,)x" + png64 + R"x("/>)x"),
      svg(R"x(<filter id="f"><feGaussianBlur stdDeviation="2"/></filter><circle r="3" filter="url(#f)"/>)x"),
  };
  for (const auto& s : drawings) EXPECT_FALSE(CheckSvg(s)) << s << ": " << CheckSvg(s).Text();
  // Nesting far deeper than any drawing is checked without recursion.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<g>";
  deep += "<script/>";
  for (int i = 0; i < 100000; ++i) deep += "</g>";
  EXPECT_TRUE(CheckSvg(svg(deep)));
}

// A browser decodes the text as its declaration or byte-order mark says, and the check reads
// UTF-8: only UTF-8 is taken, so that both read the same document.
TEST(SvgCheck, OnlyUtf8IsTaken) {
  const std::string body = svg(R"x(<title>Logo</title>)x");
  const std::string decl = R"x(<?xml version="1.0" encoding="%"?>)x";
  auto declared = [&](const std::string& enc) {
    std::string d = decl;
    return d.replace(d.find('%'), 1, enc) + body;
  };
  auto utf16 = [](const std::string& ascii, bool big) {
    std::string out = big ? "\xfe\xff" : "\xff\xfe";
    for (char c : ascii) out += big ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"no declaration", body, true},
      {"utf-8 declared", declared("utf-8"), true},
      {"UTF-8 declared, single quotes", R"x(<?xml version='1.0' encoding='UTF-8'?>)x" + body, true},
      {"UTF-8 mark", "\xEF\xBB\xBF" + declared("UTF-8"), true},
      {"UTF-8 text", svg("<title>\xe6\x97\xa5\xf0\x9f\x98\x80</title>"), true},
      // Read as UTF-8, one comment; decoded as ISO-2022-JP, the escape goes and the comment
      // ends before the script.
      {"ISO-2022-JP hiding a script",
       R"x(<?xml version="1.0" encoding="ISO-2022-JP"?>)x" +
           svg("<!-- --\x1b(B><script>alert(1)</script><!-- -->"),
       false},
      {"ESC without a declaration", svg("<title>\x1b$B\x1b(B</title>"), false},
      {"Shift_JIS declared", declared("Shift_JIS"), false},
      {"EUC-JP declared", declared("EUC-JP"), false},
      {"windows-1252 declared", declared("windows-1252"), false},
      {"utf-16 declared", declared("UTF-16"), false},
      {"encoding unquoted", R"x(<?xml version="1.0" encoding=ISO-2022-JP?>)x" + body, false},
      {"UTF-16 LE with its mark", utf16(body, false), false},
      {"UTF-16 BE with its mark", utf16(body, true), false},
      {"UTF-32 LE with its mark", std::string("\xff\xfe\0\0<\0\0\0s\0\0\0", 12), false},
      {"overlong <", svg("<title>\xc0\xbcscript\xc0\xbe</title>"), false},
      {"overlong three bytes", svg("<title>\xe0\x80\xbc</title>"), false},
      {"surrogate", svg("<title>\xed\xa0\x80</title>"), false},
      {"beyond U+10FFFF", svg("<title>\xf4\x90\x80\x80</title>"), false},
      {"lone continuation byte", svg("<title>\x80</title>"), false},
      {"cut sequence at the end", body + "\xe6\x97", false},
      {"latin-1 byte", svg("<title>caf\xe9</title>"), false},
      {"C1 control", svg("<title>\xc2\x9b</title>"), false},
      {"form feed", svg("<title>\x0c</title>"), false},
      {"DEL", svg("<title>\x7f</title>"), false},
  };
  for (const auto& c : cases) {
    auto err = CheckSvg(c.bytes);
    EXPECT_EQ(!err, c.ok) << c.what << ": " << err.Text();
  }
  // The white-label road reads the same check, with or without a declared type.
  const std::string iso = declared("ISO-2022-JP");
  EXPECT_TRUE(CheckPictureText("data:image/svg+xml;base64," + base::Base64Encode(iso), ""));
  EXPECT_TRUE(CheckPictureText(base::Base64Encode(utf16(body, false)), "base64"));
}

TEST(PictureCheck, ContentMatchesItsDeclaredType) {
  const std::string evil = svg("", R"x( onload="alert(1)")x");
  const std::string good = svg(R"x(<rect width="1"/>)x");
  auto b64 = [](const std::string& s) { return base::Base64Encode(s); };
  struct Case {
    std::string text, encoding;
    bool ok;
  } cases[] = {
      {"data:image/png;base64," + b64(kPng), "", true},
      {b64(kPng), "image/png", true},
      {b64(kGif), "image/gif", true},
      {b64(kGif), "image/png", false},                           // a GIF said to be a PNG
      {"data:image/png;base64," + b64(good), "", false},         // an SVG sent as a PNG
      {"data:image/png;base64," + b64(kPng), "image/gif", false},  // the two types disagree
      {"data:image/svg+xml;base64," + b64(good), "image/svg+xml", true},
      {"data:image/svg+xml;base64," + b64(evil), "", false},
      {"data:image/svg+xml,%3Csvg%20xmlns=%22http://www.w3.org/2000/svg%22/%3E", "", true},
      {"data:image/svg+xml,%3Csvg%20onload=alert(1)/%3E", "", false},
      {"DATA:IMAGE/SVG+XML;BASE64," + b64(evil), "", false},
      {"data:text/html;base64," + b64("<script>alert(1)</script>"), "", false},
      {"data:image/png;base64,!!", "", false},
      {"data:image/png", "", false},
      {good, "image/svg+xml", true},
      {evil, "base64", false},       // markup without a type is still sniffed as SVG
      {b64(evil), "base64", false},
      {b64("<html><script>x</script>"), "", false},
      {"AAAA", "base64", true},      // no type declared and no markup: not ours to judge
      {"AAAA", "image/png", false},
      {b64(kPng), "text/plain", true},
      {b64(kPng), "image/tiff", false},
      {"", "image/png", true},
  };
  for (const auto& c : cases) {
    auto err = CheckPictureText(c.text, c.encoding);
    EXPECT_EQ(!err, c.ok) << c.text.substr(0, 60) << " as " << c.encoding << ": " << err.Text();
  }
}

TEST(RasterCheck, MagicBytesAndHeaders) {
  struct Case {
    std::string bytes;
    Kind kind;
  } cases[] = {
      {kPng, Kind::Png},
      {"\xff\xd8\xff\xe0", Kind::Jpeg},
      {kGif, Kind::Gif},
      {"GIF87a", Kind::Gif},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), Kind::Webp},
      {std::string("RIFF\0\0\0\0AVI ", 12), Kind::Unknown},
      {std::string("BM") + std::string(12, '\0'), Kind::Bmp},
      {std::string("\0\0\1\0\1\0", 6), Kind::Ico},
      {"\x89PNG", Kind::Unknown},
      {"<svg/>", Kind::Unknown},
      {"", Kind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffRaster(c.bytes), c.kind) << c.bytes;
  EXPECT_EQ(RasterDimensions(kPng).value, "640X480");
  EXPECT_EQ(RasterDimensions(kGif).value, "3X2");
  EXPECT_TRUE(RasterDimensions("\x89PNG\r\n\x1a\n").err);
  EXPECT_TRUE(RasterDimensions(std::string("BM") + std::string(40, '\0')).err);  // only PNG, JPEG, GIF
  EXPECT_EQ(KindOf("IMAGE/JPEG; charset=x"), Kind::Jpeg);
  EXPECT_EQ(KindOf("svg+xml"), Kind::Svg);
  EXPECT_EQ(KindOf("image/"), Kind::Unknown);
}

}  // namespace
}  // namespace images
