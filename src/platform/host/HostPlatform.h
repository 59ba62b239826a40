#pragma once

#include <QString>

namespace kiv {

/// The machine KIV runs on, in the terms catalogues, receipts and reports use: os "linux",
/// the architecture as packages name it ("x86_64", or "arm64" for aarch64) and, as the OS
/// version, the version of the C library that every program here links against.
struct HostPlatform
{
    QString os;
    QString architecture;
    QString osVersion;

    /// The running machine; read once and then reused.
    static const HostPlatform &current();

    /// A host of `os` and `architecture` whose system reports `osVersion`. The version is padded
    /// to three numbers here, once, so "2.36" meets a package minimum of "2.36.0" wherever
    /// versions are compared.
    static HostPlatform make(QString os, QString architecture, QString osVersion);

    /// "Linux · x86_64", as reports show it.
    QString displayName() const;

    friend bool operator==(const HostPlatform &, const HostPlatform &) = default;
};

} // namespace kiv
