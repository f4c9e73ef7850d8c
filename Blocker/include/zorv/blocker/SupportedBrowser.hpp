#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zorv {

// The browsers whose tabs the agent can see and steer, in the order they are always
// listed. The raw value is the browser's bundle identifier; on Linux a running program
// gets one from its install path (platform::linuxApplicationBundleIdentifier).
enum class SupportedBrowser {
  safari,
  chrome,
  chromeCanary,
  chromeBeta,
  arc,
  brave,
  edge,
  opera,
  vivaldi,
  chromium,
};

inline constexpr std::array<SupportedBrowser, 10> allSupportedBrowsers{
    SupportedBrowser::safari,     SupportedBrowser::chrome, SupportedBrowser::chromeCanary,
    SupportedBrowser::chromeBeta, SupportedBrowser::arc,    SupportedBrowser::brave,
    SupportedBrowser::edge,       SupportedBrowser::opera,  SupportedBrowser::vivaldi,
    SupportedBrowser::chromium,
};

constexpr std::string_view bundleID(SupportedBrowser browser) {
  switch (browser) {
    case SupportedBrowser::safari:
      return "com.apple.Safari";
    case SupportedBrowser::chrome:
      return "com.google.Chrome";
    case SupportedBrowser::chromeCanary:
      return "com.google.Chrome.canary";
    case SupportedBrowser::chromeBeta:
      return "com.google.Chrome.beta";
    case SupportedBrowser::arc:
      return "company.thebrowser.Browser";
    case SupportedBrowser::brave:
      return "com.brave.Browser";
    case SupportedBrowser::edge:
      return "com.microsoft.edgemac";
    case SupportedBrowser::opera:
      return "com.operasoftware.Opera";
    case SupportedBrowser::vivaldi:
      return "com.vivaldi.Vivaldi";
    case SupportedBrowser::chromium:
      return "org.chromium.Chromium";
  }
  return {};
}

constexpr std::string_view rawValue(SupportedBrowser browser) { return bundleID(browser); }

// The name scripts address the browser by.
constexpr std::string_view scriptName(SupportedBrowser browser) {
  switch (browser) {
    case SupportedBrowser::safari:
      return "Safari";
    case SupportedBrowser::chrome:
      return "Google Chrome";
    case SupportedBrowser::chromeCanary:
      return "Google Chrome Canary";
    case SupportedBrowser::chromeBeta:
      return "Google Chrome Beta";
    case SupportedBrowser::arc:
      return "Arc";
    case SupportedBrowser::brave:
      return "Brave Browser";
    case SupportedBrowser::edge:
      return "Microsoft Edge";
    case SupportedBrowser::opera:
      return "Opera";
    case SupportedBrowser::vivaldi:
      return "Vivaldi";
    case SupportedBrowser::chromium:
      return "Chromium";
  }
  return {};
}

// The browser with this bundle identifier, or none for any other text.
constexpr std::optional<SupportedBrowser> supportedBrowser(std::string_view bundleIdentifier) {
  for (SupportedBrowser b : allSupportedBrowsers)
    if (bundleID(b) == bundleIdentifier) return b;
  return std::nullopt;
}

// The browser whose script name this is, or none.
constexpr std::optional<SupportedBrowser> supportedBrowserNamed(std::string_view name) {
  for (SupportedBrowser b : allSupportedBrowsers)
    if (scriptName(b) == name) return b;
  return std::nullopt;
}

}  // namespace zorv
