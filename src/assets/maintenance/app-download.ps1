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
