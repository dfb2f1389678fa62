# Helpers of the visible maintenance runs: console lines, the machine's
# architecture, resumable downloads, safe file names, whether this Windows can
# install Store packages, and the installed Codex package. Loaded by
# windows.ps1; must keep working under Windows PowerShell 5.1.

# --- Console lines ---------------------------------------------------------

function Write-Step {
    param([string]$Text)
    Write-Host ('[*] ' + $Text) -ForegroundColor Cyan
}

function Write-Ok {
    param([string]$Text)
    Write-Host ('[OK] ' + $Text) -ForegroundColor Green
}

function Write-Warn {
    param([string]$Text)
    Write-Host ('[!] ' + $Text) -ForegroundColor Yellow
}

function Write-Detail {
    param([string]$Text)
    Write-Host ('    ' + $Text)
}

# --- Architecture ----------------------------------------------------------

# "arm64" or "x64". A 32-bit PowerShell on ARM64 sees its emulated value in
# PROCESSOR_ARCHITECTURE and the real one in PROCESSOR_ARCHITEW6432.
function Get-QuorvelArchitecture {
    $values = @($env:PROCESSOR_ARCHITECTURE, $env:PROCESSOR_ARCHITEW6432)
    foreach ($value in $values) {
        if (-not [string]::IsNullOrEmpty($value) -and $value.ToUpperInvariant().Contains('ARM64')) { return 'arm64' }
    }
    return 'x64'
}

# --- Sizes and names -------------------------------------------------------

function Format-QuorvelSize {
    param([long]$Bytes)
    $culture = [System.Globalization.CultureInfo]::InvariantCulture
    if ($Bytes -lt 1024) { return [string]::Format($culture, '{0} B', $Bytes) }
    if ($Bytes -lt 1048576) { return [string]::Format($culture, '{0:0.0} KB', $Bytes / 1024.0) }
    if ($Bytes -lt 1073741824) { return [string]::Format($culture, '{0:0.0} MB', $Bytes / 1048576.0) }
    return [string]::Format($culture, '{0:0.00} GB', $Bytes / 1073741824.0)
}

# The last component of a name (a URL path or a file name from a manifest)
# made usable as a Windows file name. Characters Windows refuses become "_";
# names Windows would map elsewhere (".", "..", device names such as
# "NUL.msix", trailing dots or spaces) give the fallback name instead, so a
# download can never land on a device or another file.
function Get-SafeFileName {
    param([string]$Name, [string]$Fallback)
    $leaf = [string]$Name
    $cut = $leaf.LastIndexOfAny([char[]]@('/', '\'))
    if ($cut -ge 0) { $leaf = $leaf.Substring($cut + 1) }
    $builder = New-Object System.Text.StringBuilder
    foreach ($c in $leaf.ToCharArray()) {
        if ([int]$c -lt 32 -or '<>:"/\|?*'.IndexOf($c) -ge 0) { [void]$builder.Append('_') } else { [void]$builder.Append($c) }
    }
    $safe = $builder.ToString()
    if ($safe.Length -eq 0 -or $safe -ne $safe.TrimEnd('.', ' ') -or $safe.Trim('.').Length -eq 0) { return $Fallback }
    $stem = $safe.Split('.')[0].Trim().ToUpperInvariant()
    if ($stem -match '^(CON|PRN|AUX|NUL|CONIN\$|CONOUT\$|COM[0-9]|LPT[0-9])$') { return $Fallback }
    return $safe
}

# A name not yet in the list (compared without regard to case, as Windows
# does): the first free of "name", "2-name", "3-name"... The name is added.
function Get-UniqueFileName {
    param([string]$Name, [System.Collections.Generic.List[string]]$Taken)
    $candidate = $Name
    $number = 1
    while ($true) {
        $clash = $false
        foreach ($used in $Taken) {
            if ([string]::Equals($used, $candidate, [System.StringComparison]::OrdinalIgnoreCase)) { $clash = $true; break }
        }
        if (-not $clash) { break }
        $number++
        $candidate = [string]$number + '-' + $Name
    }
    $Taken.Add($candidate)
    return $candidate
}

# --- Resumable download ----------------------------------------------------

$script:DownloadAttempts = 8
$script:DownloadRetrySeconds = 5
$script:DownloadTimeoutMs = 300000

function New-QuorvelDownloadRequest {
    param([string]$Url, [long]$From)
    $request = [System.Net.HttpWebRequest][System.Net.WebRequest]::Create($Url)
    $request.Method = 'GET'
    $request.KeepAlive = $false
    $request.UserAgent = 'Quorvel-Codex-Installer'
    $request.Timeout = $script:DownloadTimeoutMs
    $request.ReadWriteTimeout = $script:DownloadTimeoutMs
    $request.AllowAutoRedirect = $true
    if ($From -gt 0) { $request.AddRange($From) }
    return $request
}

# The HTTP status of a failed request, 0 when there was no answer.
function Get-QuorvelHttpStatus {
    param($ErrorRecord)
    $exception = $ErrorRecord.Exception
    while ($null -ne $exception) {
        if ($exception -is [System.Net.WebException] -and $null -ne $exception.Response) {
            return [int]$exception.Response.StatusCode
        }
        $exception = $exception.InnerException
    }
    return 0
}

# Sends the request; an answer of 403, 404 or 410 means the link itself is
# dead, so it ends the download at once. Returns the response, or the status
# of any other refusal as a number (0: no answer at all, which is thrown).
function Get-QuorvelResponse {
    param([System.Net.HttpWebRequest]$Request)
    try {
        return $Request.GetResponse()
    } catch {
        $status = Get-QuorvelHttpStatus $_
        if ($status -eq 403 -or $status -eq 404 -or $status -eq 410) {
            throw ('Download URL is no longer valid (HTTP {0}). {1}' -f $status, $Request.RequestUri.AbsoluteUri)
        }
        if ($status -eq 0) { throw }
        return $status
    }
}

function Get-QuorvelFileLength {
    param([string]$Path)
    if (Test-Path -LiteralPath $Path -PathType Leaf) { return (Get-Item -LiteralPath $Path).Length }
    return [long]0
}

function Download-FileWithVisibleProgress {
    param([string]$Url, [string]$OutFile, [string]$Label)
    Write-Step $Label
    Write-Detail $Url
    $attempts = $script:DownloadAttempts
    for ($attempt = 1; $attempt -le $attempts; $attempt++) {
        $response = $null
        $stream = $null
        $output = $null
        try {
            $held = Get-QuorvelFileLength $OutFile
            if ($held -gt 0) {
                Write-Detail ('Resuming {0} at {1} (attempt {2}/{3})' -f $Label, (Format-QuorvelSize $held), $attempt, $attempts)
                $response = Get-QuorvelResponse (New-QuorvelDownloadRequest $Url $held)
                # Anything but 206 (a whole file, or 416 for a range it will
                # not serve) means the bytes held cannot be continued.
                if ($response -is [int] -or [int]$response.StatusCode -ne 206) {
                    if ($response -isnot [int]) { $response.Close() }
                    $response = $null
                    Write-Warn 'Download server did not accept resume; restarting this file.'
                    Remove-Item -LiteralPath $OutFile -Force
                    $held = [long]0
                }
            }
            if ($null -eq $response) {
                $response = Get-QuorvelResponse (New-QuorvelDownloadRequest $Url 0)
                if ($response -is [int]) {
                    $status = $response
                    $response = $null
                    throw ('HTTP {0}' -f $status)
                }
            }
            $total = [long]-1
            if ($response.ContentLength -ge 0) { $total = $held + $response.ContentLength }
            $mode = [System.IO.FileMode]::Create
            if ($held -gt 0) { $mode = [System.IO.FileMode]::Append }
            $output = New-Object System.IO.FileStream($OutFile, $mode, [System.IO.FileAccess]::Write, [System.IO.FileShare]::Read)
            $stream = $response.GetResponseStream()
            $buffer = New-Object byte[] 1048576
            $lastPercent = -1
            $lastTime = [DateTime]::UtcNow
            while (($read = $stream.Read($buffer, 0, $buffer.Length)) -gt 0) {
                $output.Write($buffer, 0, $read)
                $held += $read
                $now = [DateTime]::UtcNow
                $late = ($now - $lastTime).TotalSeconds -ge 3
                if ($total -gt 0) {
                    $percent = [int][Math]::Floor($held * 100.0 / $total)
                    if ($percent -ne $lastPercent -or $late) {
                        Write-Host ('[download] {0,3}%  {1} / {2}' -f $percent, (Format-QuorvelSize $held), (Format-QuorvelSize $total))
                        $lastPercent = $percent
                        $lastTime = $now
                    }
                } elseif ($late) {
                    Write-Host ('[download] {0}' -f (Format-QuorvelSize $held))
                    $lastTime = $now
                }
            }
            $output.Close()
            $output = $null
            if ($total -ge 0 -and $held -ne $total) { throw ('Connection closed after {0} of {1}' -f (Format-QuorvelSize $held), (Format-QuorvelSize $total)) }
            Write-Ok ('Downloaded {0}: {1}' -f $Label, (Format-QuorvelSize (Get-QuorvelFileLength $OutFile)))
            return
        } catch {
            if ([string]$_.Exception.Message -like 'Download URL is no longer valid*') { throw }
            if ($attempt -ge $attempts) { throw }
            Write-Warn ('Download interrupted: {0}' -f $_.Exception.Message)
            Write-Detail ('Saved {0}; retrying in {1} seconds.' -f (Format-QuorvelSize (Get-QuorvelFileLength $OutFile)), $script:DownloadRetrySeconds)
            Start-Sleep -Seconds $script:DownloadRetrySeconds
        } finally {
            if ($null -ne $output) { $output.Close() }
            if ($null -ne $stream) { $stream.Close() }
            if ($null -ne $response) { $response.Close() }
        }
    }
}

# --- Store packages --------------------------------------------------------

function Get-QuorvelWindowsVersion {
    return [System.Environment]::OSVersion.Version
}

function Test-QuorvelAppxCommand {
    return $null -ne (Get-Command -Name 'Add-AppxPackage' -ErrorAction SilentlyContinue)
}

# MSIX packages of the app need Windows 10 2004 (build 19041) and the Appx cmdlets.
function Assert-StorePackageSupport {
    $version = Get-QuorvelWindowsVersion
    if ($version.Major -lt 10 -or ($version.Major -eq 10 -and $version.Build -lt 19041)) {
        throw ('ChatGPT MSIX requires Windows 10 build 19041 or newer. Current build: {0}. Please update Windows to Windows 10 2004 or newer, or Windows 11.' -f $version)
    }
    if (-not (Test-QuorvelAppxCommand)) { throw 'Add-AppxPackage is not available on this Windows installation.' }
}

# The current user's package of the highest version among the names; nothing
# when none is installed.
function Get-InstalledCodexPackage {
    param([string[]]$Names)
    $best = $null
    foreach ($name in $Names) {
        foreach ($package in @(Get-AppxPackage -Name $name -ErrorAction SilentlyContinue)) {
            if ($null -eq $package) { continue }
            if ($null -eq $best -or [version]$package.Version -gt [version]$best.Version) { $best = $package }
        }
    }
    return $best
}

# --- Package links: manifest and live resolution ---------------------------
# Kept last: the two resolvers follow here. windows.ps1 calls
#   Resolve-CodexMsixPackageSetFromResolvedLinks <manifest URL>  (a set, or nothing)
#   Resolve-CodexMsixPackageSet <Store listing URL>              (a set, or an error)
# A set has Name and Url of the app package and Dependencies, a list of objects
# with Name and Url; windows.ps1 checks each link and makes each name safe and
# unique before it downloads.

# The maker publishes the current links in a small manifest; when no origin
# has a usable one, a public Store link resolver is asked for them live.

function New-QuorvelPackageSet {
    param([string]$Name, [string]$Url, $Dependencies)
    return [pscustomobject]@{ Name = $Name; Url = $Url; Dependencies = @($Dependencies | Where-Object { $null -ne $_ }) }
}

# An expiry time as UTC; a time without a zone is UTC. pwsh turns such texts
# into dates while reading JSON, Windows PowerShell leaves them as text.
function ConvertTo-QuorvelUtc {
    param($Value)
    if ($Value -is [datetime]) {
        if ($Value.Kind -eq [System.DateTimeKind]::Unspecified) {
            return [datetime]::SpecifyKind($Value, [System.DateTimeKind]::Utc)
        }
        return $Value.ToUniversalTime()
    }
    $styles = [System.Globalization.DateTimeStyles]::AssumeUniversal -bor [System.Globalization.DateTimeStyles]::AdjustToUniversal
    return [datetime]::Parse([string]$Value, [System.Globalization.CultureInfo]::InvariantCulture, $styles)
}

function Get-QuorvelResponseText {
    param($Response)
    return [System.Text.Encoding]::UTF8.GetString($Response.RawContentStream.ToArray())
}

# The package set from the maker's link manifest, or nothing (with a warning)
# when it has no usable entry for this machine.
function Resolve-CodexMsixPackageSetFromResolvedLinks {
    param([Parameter(Mandatory = $true)][string]$ManifestUrl)
    $architecture = Get-QuorvelArchitecture
    try {
        $separator = '?'
        if ($ManifestUrl.Contains('?')) { $separator = '&' }
        $url = $ManifestUrl + $separator + 'cb=' + [guid]::NewGuid().ToString('N')
        $response = Invoke-WebRequest -Uri $url -UseBasicParsing -TimeoutSec 30 -UserAgent 'Quorvel-Codex-Installer' `
            -Headers @{ 'Cache-Control' = 'no-cache' }
        $manifest = (Get-QuorvelResponseText $response) | ConvertFrom-Json
        $packages = $manifest.PSObject.Properties['packages']
        if ($null -eq $packages -or $null -eq $packages.Value) {
            Write-Warn 'Pre-resolved MSIX link manifest does not contain packages.'
            return $null
        }
        $entry = $packages.Value.PSObject.Properties[$architecture]
        if ($null -eq $entry -or $null -eq $entry.Value) {
            Write-Warn ('Pre-resolved MSIX link manifest has no package for {0}.' -f $architecture)
            return $null
        }
        $package = $entry.Value
        $member = {
            param($Object, [string]$Name)
            $property = $Object.PSObject.Properties[$Name]
            if ($null -eq $property -or $null -eq $property.Value) { return '' }
            return $property.Value
        }
        $packageUrl = [string](& $member $package 'url')
        $packageName = [string](& $member $package 'name')
        if ($packageUrl -eq '' -or $packageName -eq '') {
            Write-Warn ('Pre-resolved MSIX package entry for {0} is incomplete.' -f $architecture)
            return $null
        }
        $expire = & $member $package 'expire'
        if ([string]$expire -ne '' -and (ConvertTo-QuorvelUtc $expire) -le [datetime]::UtcNow.AddMinutes(5)) {
            Write-Warn 'Pre-resolved MSIX link is expired or too close to expiry. Using real-time Microsoft CDN resolver.'
            return $null
        }
        $dependencies = foreach ($dependency in @(& $member $package 'dependencies')) {
            if ($null -eq $dependency) { continue }
            $dependencyUrl = [string](& $member $dependency 'url')
            $dependencyName = [string](& $member $dependency 'name')
            if ($dependencyUrl -ne '' -and $dependencyName -ne '') {
                [pscustomobject]@{ Name = $dependencyName; Url = $dependencyUrl }
            }
        }
        Write-Detail ('Package: {0} ({1}), generated {2}' -f $packageName, [string](& $member $package 'size'),
            [string](& $member $manifest 'generatedAt'))
        return (New-QuorvelPackageSet -Name $packageName -Url $packageUrl -Dependencies $dependencies)
    } catch {
        Write-Warn ('Could not load pre-resolved Microsoft CDN MSIX link: {0}' -f $_.Exception.Message)
        return $null
    }
}

# The package entries of the resolver's answer: one per table row whose link
# names a package file and is followed by its expiry, SHA-1 and size.
function Get-QuorvelResolverEntries {
    param([string]$Html)
    foreach ($row in [regex]::Matches($Html, '(?is)<tr\b[^>]*>(.*?)</tr>')) {
        $link = $null
        $name = ''
        foreach ($anchor in [regex]::Matches($row.Groups[1].Value, '(?is)<a\b[^>]*\bhref\s*=\s*["'']([^"'']*)["''][^>]*>(.*?)</a>')) {
            $text = [System.Net.WebUtility]::HtmlDecode(($anchor.Groups[2].Value -replace '<[^>]*>', '')).Trim()
            if ($text -match '\.(msix|appx|msixbundle|appxbundle)$') {
                $link = $anchor
                $name = $text
                break
            }
        }
        if ($null -eq $link) { continue }
        $rest = $row.Groups[1].Value.Substring($link.Index + $link.Length)
        $cells = @([regex]::Matches($rest, '(?is)<td\b[^>]*>(.*?)</td>') |
                ForEach-Object { [System.Net.WebUtility]::HtmlDecode(($_.Groups[1].Value -replace '<[^>]*>', '')).Trim() })
        if ($cells.Count -lt 3 -or $cells[1] -notmatch '^[0-9a-fA-F]{40}$') { continue }
        $architecture = 'neutral'
        foreach ($candidate in @('x64', 'arm64', 'x86', 'neutral')) {
            if ($name.IndexOf('_' + $candidate + '__', [System.StringComparison]::OrdinalIgnoreCase) -ge 0) {
                $architecture = $candidate
                break
            }
        }
        $version = [version]'0.0.0.0'
        $found = [regex]::Match($name, '_(\d+(?:\.\d+){1,3})_')
        $parsed = $null
        if ($found.Success -and [version]::TryParse($found.Groups[1].Value, [ref]$parsed)) { $version = $parsed }
        [pscustomobject]@{ Name = $name; Url = [System.Net.WebUtility]::HtmlDecode($link.Groups[1].Value)
            Architecture = $architecture; Version = $version; Expire = $cells[0]; Sha1 = $cells[1]; Size = $cells[2] }
    }
}

# The package set of a Store listing, resolved live.
function Resolve-CodexMsixPackageSet {
    param([Parameter(Mandatory = $true)][string]$StoreUrl)
    $architecture = Get-QuorvelArchitecture
    $service = $QuorvelStoreResolver.TrimEnd('/')
    $origin = ([uri]$service).GetLeftPart([System.UriPartial]::Authority)
    $response = Invoke-WebRequest -Uri ($service + '/api/GetFiles') -Method Post -UseBasicParsing -TimeoutSec 60 `
        -ContentType 'application/x-www-form-urlencoded' `
        -Body ('type=url&url={0}&ring=Retail&lang=' -f [uri]::EscapeDataString($StoreUrl)) `
        -UserAgent 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36' `
        -Headers @{ Origin = $origin; Referer = $service + '/' }
    $html = Get-QuorvelResponseText $response
    if ([string]::IsNullOrWhiteSpace($html)) { throw 'MSIX link resolver returned an empty response.' }
    $entries = @(Get-QuorvelResolverEntries $html)
    if ($entries.Count -eq 0) { throw 'No MSIX/AppX links were found in the resolver response.' }

    $main = $null
    foreach ($entry in $entries) {
        if ($entry.Name.StartsWith('OpenAI.Codex_', [System.StringComparison]::OrdinalIgnoreCase) -and
            $entry.Name.EndsWith('.msix', [System.StringComparison]::OrdinalIgnoreCase) -and
            $entry.Architecture -eq $architecture -and ($null -eq $main -or $entry.Version -gt $main.Version)) {
            $main = $entry
        }
    }
    if ($null -eq $main) { throw ('No ChatGPT MSIX link matched this Windows architecture: {0}.' -f $architecture) }

    $pattern = '^(Microsoft\.(VCLibs|UI\.Xaml|WindowsAppRuntime|NET\.Native|DesktopAppInstaller|Services\.Store)|.*(VCLibs|UI\.Xaml|WindowsAppRuntime|Framework|Dependency)).*\.(appx|msix|appxbundle|msixbundle)$'
    $seen = New-Object 'System.Collections.Generic.HashSet[string]' ([System.StringComparer]::OrdinalIgnoreCase)
    $dependencies = foreach ($entry in $entries) {
        if ($entry.Name.StartsWith('OpenAI.Codex_', [System.StringComparison]::OrdinalIgnoreCase)) { continue }
        if ($entry.Architecture -ne $architecture -and $entry.Architecture -ne 'neutral') { continue }
        if ($entry.Name -notmatch $pattern) { continue }
        if ($seen.Add($entry.Name + '|' + $entry.Version)) { [pscustomobject]@{ Name = $entry.Name; Url = $entry.Url } }
    }
    Write-Detail ('Package: {0} ({1}), expires {2}' -f $main.Name, $main.Size, $main.Expire)
    return (New-QuorvelPackageSet -Name $main.Name -Url $main.Url -Dependencies $dependencies)
}

# --- Elevation, shared by both sides ---------------------------------------

# Exit codes of the elevated process, its only answer: it writes nothing the
# user's side could read (the approving account cannot read the user's
# owner-only files, and a folder the user owns can be redirected). None is an
# msiexec code. A failed app package installation exits with the Windows error
# (HRESULT) itself: a negative exit code is always a Windows error.
$script:QuorvelExitUserMismatch = 201
$script:QuorvelExitNotElevated = 202
$script:QuorvelExitScriptsRefused = 203
$script:QuorvelExitInstallerRefused = 204
$script:QuorvelExitPackageMissing = 205
$script:QuorvelExitPackageRefused = 206
$script:QuorvelExitCodexOwnerUnknown = 207
$script:QuorvelExitCodexStillRunning = 208
$script:QuorvelExitPreparationFailed = 209
$script:QuorvelCodexOwnerUnknownText = '无法确认 Codex 进程所属用户，已停止安装。'
$script:QuorvelCodexStillRunningText = 'Codex 后台进程仍未退出，已停止安装。请保存工作后检查其他登录会话。'

# The Node.js installer's digest per architecture, filled in at build time.
$script:NodeDigests = @{ x64 = '@KESTRIVE_NODE_SHA256_X64@'; arm64 = '@KESTRIVE_NODE_SHA256_ARM64@' }

function Get-NodeInstallerSignature {
    param([string]$Path)
    $signature = Get-AuthenticodeSignature -LiteralPath $Path
    $subject = ''
    if ($null -ne $signature.SignerCertificate) { $subject = [string]$signature.SignerCertificate.Subject }
    return @{ Status = [string]$signature.Status; Subject = $subject }
}

# True when a Windows error code is anywhere in the chain of an error: as a
# Win32 code, as an HRESULT, or written in a message.
function Test-QuorvelErrorCode {
    param($ErrorRecord, [int]$Win32 = -1, [int]$HResult = 0, [string]$Text = '')
    $exception = $ErrorRecord
    if ($ErrorRecord -is [System.Management.Automation.ErrorRecord]) { $exception = $ErrorRecord.Exception }
    while ($null -ne $exception) {
        $native = $exception.PSObject.Properties['NativeErrorCode']
        if ($null -ne $native -and $native.Value -eq $Win32) { return $true }
        if ($HResult -ne 0 -and $exception.HResult -eq $HResult) { return $true }
        if ($Text -ne '' -and $exception.Message.IndexOf($Text, [System.StringComparison]::OrdinalIgnoreCase) -ge 0) {
            return $true
        }
        $exception = $exception.InnerException
    }
    return $false
}

function Get-QuorvelCurrentSid {
    return [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value
}
