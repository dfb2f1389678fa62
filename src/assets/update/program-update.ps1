# Kestrive's program updater: started hidden by the program just before it
# closes. It waits for the program to end, checks the cached archive again,
# swaps the executable with a backup and starts the new build; on failure it
# puts the old executable back and tells the user. The program learns nothing
# from it: the result file and the log stay in the update cache for support.
param(
    [Parameter(Mandatory = $true)][string]$Archive,
    [Parameter(Mandatory = $true)][string]$Target,
    [Parameter(Mandatory = $true)][int]$ParentPid,
    [Parameter(Mandatory = $true)][string]$WorkDir,
    [Parameter(Mandatory = $true)][string]$ScriptPath,
    [Parameter(Mandatory = $true)][string]$Sha256,
    [Parameter(Mandatory = $true)][long]$Bytes,
    # The program never passes it: it must close well within this time.
    [int]$ParentWaitSeconds = 120
)
$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2.0

$ExecutableName = 'Kestrive.exe'
$NoteName = '使用说明.txt'
$EntryLimit = 33554432
$TotalLimit = 134217728
$ArchiveLimit = 67108864
$StartCheckSeconds = 2
$StartLineTries = 5

$script:Raised = $null
$script:FailureCode = 'UPDATE_FAILED'

# Windows-only steps, each in one small function.
function Show-FailureBox([string]$Text) {
    Add-Type -AssemblyName System.Windows.Forms
    [void][System.Windows.Forms.MessageBox]::Show($Text, 'Quorvel Kestrive',
        [System.Windows.Forms.MessageBoxButtons]::OK, [System.Windows.Forms.MessageBoxIcon]::Warning)
}

# The shell start gives the new program a normal window, and .NET takes the
# path literally where Start-Process would read "[" as a wildcard.
function Start-UpdatedProgram([string]$Path, [string]$Folder) {
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $Path
    $info.WorkingDirectory = $Folder
    $info.UseShellExecute = $true
    $info.WindowStyle = [System.Diagnostics.ProcessWindowStyle]::Normal
    return [System.Diagnostics.Process]::Start($info)
}

# The reparse tag of an entry, from the find data the system lists it with.
function Get-ReparseTag([string]$Path) {
    if (-not ('Quorvel.ReparseTag' -as [type])) {
        Add-Type -Namespace Quorvel -Name ReparseTag -MemberDefinition @'
[StructLayout(LayoutKind.Sequential, CharSet = CharSet.Unicode)]
public struct FindData {
    public uint Attributes;
    public System.Runtime.InteropServices.ComTypes.FILETIME Created, Accessed, Written;
    public uint SizeHigh, SizeLow, Reserved0, Reserved1;
    [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 260)] public string Name;
    [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 14)] public string ShortName;
}
[DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
public static extern IntPtr FindFirstFileW(string path, out FindData data);
[DllImport("kernel32.dll")]
public static extern bool FindClose(IntPtr handle);
'@
    }
    $data = New-Object 'Quorvel.ReparseTag+FindData'
    $handle = [Quorvel.ReparseTag]::FindFirstFileW($Path, [ref]$data)
    if ($handle -eq [IntPtr](-1)) { throw "cannot list $Path" }
    [void][Quorvel.ReparseTag]::FindClose($handle)
    # Reserved0 holds the tag only for a reparse point.
    if (($data.Attributes -band 0x400) -eq 0) { return [uint32]0 }
    return [uint32]$data.Reserved0
}

function Test-FullPath([string]$Path) {
    if ([string]::IsNullOrEmpty($Path)) { return $false }
    if ([System.IO.Path]::DirectorySeparatorChar -eq '\') {
        # A drive letter with its separator, or a UNC share; "C:x" and "\x"
        # depend on the current drive and folder.
        return ($Path -match '^[A-Za-z]:[\\/]') -or ($Path -match '^[\\/]{2}[^\\/]')
    }
    return $Path.StartsWith('/')
}

# True when the line was appended to the log.
function Add-LogLine([string]$Message) {
    if (-not (Test-FullPath $WorkDir)) { return $false }
    try {
        $line = [DateTime]::UtcNow.ToString('o') + ' ' + ($Message -replace '[\r\n]+', ' ') + "`r`n"
        [System.IO.File]::AppendAllText((Join-Path $WorkDir 'program-update.log'), $line,
            (New-Object System.Text.UTF8Encoding $false))
        return $true
    } catch {
        return $false
    }
}

# A lost log line must never turn a good update into a failed one.
function Write-Log([string]$Message) {
    [void](Add-LogLine $Message)
}

# The program waits for this first line to know that the updater runs, and
# gives up on the update without it: a scanner holding the log for a moment
# must not lose it.
function Write-StartedLine {
    for ($try = 1; $try -le $StartLineTries; $try++) {
        if (Add-LogLine 'Updater started.') { return }
        Start-Sleep -Milliseconds 200
    }
}

function Write-Result([string]$Text) {
    if (-not (Test-FullPath $WorkDir)) { return }
    [System.IO.File]::WriteAllText((Join-Path $WorkDir 'program-update-result.txt'), $Text,
        (New-Object System.Text.UTF8Encoding $false))
}

function Stop-Update([string]$Code) {
    $script:Raised = $Code
    throw $Code
}

function Remove-Quietly([string]$Path, [switch]$Folder) {
    if (-not (Test-FullPath $Path)) { return }
    try {
        if ($Folder) {
            if ([System.IO.Directory]::Exists($Path)) { Remove-Item -LiteralPath $Path -Recurse -Force }
        } elseif ([System.IO.File]::Exists($Path)) {
            Remove-Item -LiteralPath $Path -Force
        }
    } catch {
        Write-Log ('Could not delete ' + $Path + ': ' + $_.Exception.Message)
    }
}

# The archive is read through one handle that denies writers, so the bytes
# whose digest was checked are the bytes that get extracted.
function Open-CheckedArchive {
    if (-not ((Test-FullPath $Archive) -and (Test-FullPath $Target) -and (Test-FullPath $WorkDir))) {
        Stop-Update 'UPDATE_PATH'
    }
    if (-not [System.IO.File]::Exists($Archive)) { Stop-Update 'UPDATE_ARCHIVE' }
    try {
        $stream = [System.IO.File]::Open($Archive, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read,
            [System.IO.FileShare]::Read)
    } catch {
        Stop-Update 'UPDATE_ARCHIVE'
    }
    $script:ArchiveStream = $stream
    if ($Bytes -lt 1 -or $Bytes -gt $ArchiveLimit -or $stream.Length -ne $Bytes) { Stop-Update 'UPDATE_SIZE' }
    # The hex from .NET is upper case, the record's lower case.
    $hasher = [System.Security.Cryptography.SHA256]::Create()
    try {
        $actual = [System.BitConverter]::ToString($hasher.ComputeHash($stream)).Replace('-', '')
    } finally {
        $hasher.Dispose()
    }
    if ($Sha256 -notmatch '^[0-9A-Fa-f]{64}$' -or -not [string]::Equals($actual, $Sha256,
            [System.StringComparison]::OrdinalIgnoreCase)) {
        Stop-Update 'UPDATE_HASH'
    }
    $stream.Position = 0
}

function Wait-Parent {
    try {
        $parent = [System.Diagnostics.Process]::GetProcessById($ParentPid)
    } catch {
        return
    }
    $clock = [System.Diagnostics.Stopwatch]::StartNew()
    while (-not $parent.HasExited) {
        if ($clock.Elapsed.TotalSeconds -ge $ParentWaitSeconds) { Stop-Update 'UPDATE_PARENT_TIMEOUT' }
        Start-Sleep -Milliseconds 250
    }
}

# Symbolic-link entries are told by the Unix file type in the upper half of
# the external attributes; a .NET without that property cannot check it, so
# the archive is refused there rather than trusted.
function Test-LinkEntry($Entry) {
    if ($null -eq $Entry.PSObject.Properties['ExternalAttributes']) { return $true }
    return ((([int]$Entry.ExternalAttributes) -shr 16) -band 0xF000) -eq 0xA000
}

function Expand-Executable([string]$Folder) {
    Add-Type -AssemblyName System.IO.Compression
    $zip = New-Object System.IO.Compression.ZipArchive($script:ArchiveStream,
        [System.IO.Compression.ZipArchiveMode]::Read, $true)
    try {
        $entries = @($zip.Entries)
        if ($entries.Count -ne 2) { throw 'entry count' }
        $seen = New-Object 'System.Collections.Generic.HashSet[string]' ([System.StringComparer]::OrdinalIgnoreCase)
        $total = [long]0
        $executable = $null
        $note = $false
        foreach ($entry in $entries) {
            $name = $entry.FullName
            if ($name.Length -eq 0 -or $name.EndsWith('/') -or $name.Contains('\') -or $name.Contains('..')) {
                throw "entry name '$name'"
            }
            if (-not $seen.Add($name)) { throw "repeated entry '$name'" }
            if ($entry.Length -gt $EntryLimit) { throw "entry '$name' too large" }
            $total += $entry.Length
            if ($total -gt $TotalLimit) { throw 'entries too large' }
            if (Test-LinkEntry $entry) { throw "link entry '$name'" }
            if ([string]::Equals($name, $ExecutableName, [System.StringComparison]::Ordinal)) { $executable = $entry }
            if ([string]::Equals($name, $NoteName, [System.StringComparison]::Ordinal)) { $note = $true }
        }
        if ($null -eq $executable -or -not $note) { throw 'required entries missing' }

        $path = Join-Path $Folder $ExecutableName
        $output = New-Object System.IO.FileStream($path, [System.IO.FileMode]::CreateNew,
            [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
        try {
            $source = $executable.Open()
            try {
                # The announced size bounds the inflation, whatever the data says.
                $buffer = New-Object byte[] 65536
                $written = [long]0
                while (($read = $source.Read($buffer, 0, $buffer.Length)) -gt 0) {
                    $written += $read
                    if ($written -gt $executable.Length) { throw 'entry inflates past its size' }
                    $output.Write($buffer, 0, $read)
                }
                if ($written -ne $executable.Length) { throw 'entry shorter than its size' }
                $output.Flush($true)
            } finally {
                $source.Dispose()
            }
        } finally {
            $output.Dispose()
        }
        if ((New-Object System.IO.FileInfo $path).Length -le 0) { throw 'empty executable' }
        return $path
    } finally {
        $zip.Dispose()
    }
}

function Test-Target {
    $folder = [System.IO.Path]::GetDirectoryName($Target)
    if ([string]::IsNullOrEmpty($folder) -or -not [System.IO.Directory]::Exists($folder)) {
        Stop-Update 'UPDATE_TARGET'
    }
    if ([System.IO.Directory]::Exists($Target)) { Stop-Update 'UPDATE_TARGET' }
    if ([System.IO.File]::Exists($Target)) {
        $attributes = [System.IO.File]::GetAttributes($Target)
        if (($attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0) {
            # Files in a OneDrive folder carry cloud-files tags even when fully
            # on the device; only a name surrogate (link, junction) is a link.
            $tag = $null
            try { $tag = Get-ReparseTag $Target } catch { }
            if ($null -eq $tag -or (Test-NameSurrogate $tag)) { Stop-Update 'UPDATE_TARGET' }
        }
    }
    return $folder
}

function Test-NameSurrogate([uint32]$Tag) {
    return ($Tag -band 0x20000000) -ne 0
}

function Test-FolderWritable([string]$Folder) {
    $probe = Join-Path $Folder ('.quorvel-update-probe-' + [guid]::NewGuid().ToString('N'))
    $file = New-Object System.IO.FileStream($probe, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write)
    $file.Dispose()
    [System.IO.File]::Delete($probe)
}

$script:ArchiveStream = $null
$extractFolder = $null
$backup = $null
$movedToBackup = $false
$committed = $false
$exitCode = 1
try {
    Write-StartedLine
    Open-CheckedArchive
    Wait-Parent
    Write-Log 'Parent process exited.'

    $extractFolder = Join-Path $WorkDir ('extract-' + [guid]::NewGuid().ToString('N'))
    [void][System.IO.Directory]::CreateDirectory($extractFolder)
    try {
        $extracted = Expand-Executable $extractFolder
    } catch {
        Write-Log ('Archive refused: ' + $_.Exception.Message)
        Stop-Update 'UPDATE_PROGRAM_ARCHIVE'
    }

    $folder = Test-Target
    Test-FolderWritable $folder

    if ([System.IO.File]::Exists($Target)) {
        $backup = $Target + '.old.' + [guid]::NewGuid().ToString('N')
        [System.IO.File]::Move($Target, $backup)
        $movedToBackup = $true
    }
    [System.IO.File]::Move($extracted, $Target)

    $script:FailureCode = 'UPDATE_START'
    $process = Start-UpdatedProgram -Path $Target -Folder $folder
    Start-Sleep -Seconds $StartCheckSeconds
    if ($null -eq $process -or $process.HasExited) { Stop-Update 'UPDATE_START' }

    # The new program is running: from here on nothing may act on its file.
    $committed = $true
    $exitCode = 0
    Write-Log 'Replacement succeeded and the new process started.'
    try {
        Write-Result 'OK'
    } catch {
        Write-Log ('Could not write the result file: ' + $_.Exception.Message)
    }
    if ($movedToBackup) { Remove-Quietly $backup }
} catch {
    if (-not $committed) {
        $code = $script:FailureCode
        if ($null -ne $script:Raised) { $code = $script:Raised }
        if ($null -eq $script:Raised) { Write-Log ('Error: ' + $_.Exception.Message) }
        Write-Log ('FAILED:' + $code)
        try { Write-Result ('FAILED:' + $code) } catch { }
        # The old executable goes back before the box, which waits for the user.
        if ($movedToBackup) {
            try {
                if ([System.IO.File]::Exists($Target)) { [System.IO.File]::Delete($Target) }
                [System.IO.File]::Move($backup, $Target)
                Write-Log 'Old executable restored.'
            } catch {
                Write-Log ('Restoring the old executable failed: ' + $_.Exception.Message)
            }
        }
        try {
            $logPath = Join-Path $WorkDir 'program-update.log'
            Show-FailureBox ('程序自动更新失败（' + $code + '）。请从网页下载最新Kestrive。' + "`r`n`r`n" + '更新日志：' + $logPath)
        } catch { }
        $exitCode = 1
    } else {
        Write-Log ('Error after the new program started: ' + $_.Exception.Message)
    }
} finally {
    if ($null -ne $script:ArchiveStream) { $script:ArchiveStream.Dispose() }
    if ($null -ne $extractFolder) { Remove-Quietly $extractFolder -Folder }
    Remove-Quietly $Archive
    Remove-Quietly $ScriptPath
}
exit $exitCode
