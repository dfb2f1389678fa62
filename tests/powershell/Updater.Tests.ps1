# The program updater under pwsh, on real zips, a real parent process that
# ends and real files. Only the message box and the start of the new program
# are replaced: the start runs a real process that keeps running or exits.

Describe 'Program updater' {
    BeforeAll {
        $script:Source = Join-Path $PSScriptRoot (Join-Path '..' (Join-Path '..' (Join-Path 'src' (Join-Path 'assets' (Join-Path 'update' 'program-update.ps1')))))
        Add-Type -AssemblyName System.IO.Compression
        $global:SleepExe = (Get-Command sleep -CommandType Application | Select-Object -First 1).Source
        $global:TrueExe = (Get-Command true -CommandType Application | Select-Object -First 1).Source
        $global:ShExe = (Get-Command sh -CommandType Application | Select-Object -First 1).Source

        # The script's own seams exist only while it runs; Mock needs them now.
        foreach ($name in @('Show-FailureBox', 'Start-UpdatedProgram', 'Test-FolderWritable', 'Write-Result', 'Get-ReparseTag')) {
            Set-Item -Path "function:global:$name" -Value { param($Text, $Path, $Folder) }
        }

        # An entry with Stored is written uncompressed; with Announce, its headers
        # then claim that many bytes, whatever the entry holds.
        function global:New-TestZip([string]$Path, [object[]]$Entries) {
            $file = [System.IO.File]::Open($Path, [System.IO.FileMode]::CreateNew)
            $zip = New-Object System.IO.Compression.ZipArchive($file, [System.IO.Compression.ZipArchiveMode]::Create)
            try {
                foreach ($e in $Entries) {
                    $level = if ($e.ContainsKey('Stored')) { [System.IO.Compression.CompressionLevel]::NoCompression } else { [System.IO.Compression.CompressionLevel]::Fastest }
                    $entry = $zip.CreateEntry($e.Name, $level)
                    if ($e.ContainsKey('Attributes')) { $entry.ExternalAttributes = $e.Attributes }
                    $out = $entry.Open()
                    try {
                        if ($e.ContainsKey('Zeros')) {
                            $chunk = New-Object byte[] 1048576
                            for ($left = [long]$e.Zeros; $left -gt 0; $left -= $chunk.Length) {
                                $out.Write($chunk, 0, [int][Math]::Min($left, $chunk.Length))
                            }
                        } else {
                            $bytes = [System.Text.Encoding]::UTF8.GetBytes($e.Data)
                            $out.Write($bytes, 0, $bytes.Length)
                        }
                    } finally {
                        $out.Dispose()
                    }
                }
            } finally {
                $zip.Dispose()
                $file.Dispose()
            }
            foreach ($e in $Entries) {
                if ($e.ContainsKey('Announce')) { Set-AnnouncedSize -Path $Path -Name $e.Name -Size $e.Announce }
            }
        }

        # Writes Size as the uncompressed size of the named entry, in its central
        # directory record and its local header (no data descriptors here).
        function global:Set-AnnouncedSize([string]$Path, [string]$Name, [uint32]$Size) {
            $bytes = [System.IO.File]::ReadAllBytes($Path)
            $end = $bytes.Length - 22
            while ([BitConverter]::ToUInt32($bytes, $end) -ne 0x06054b50) { $end-- }
            $at = [int][BitConverter]::ToUInt32($bytes, $end + 16)
            $patched = 0
            for ($i = 0; $i -lt [BitConverter]::ToUInt16($bytes, $end + 10); $i++) {
                $nameLength = [BitConverter]::ToUInt16($bytes, $at + 28)
                $next = $at + 46 + $nameLength + [BitConverter]::ToUInt16($bytes, $at + 30) + [BitConverter]::ToUInt16($bytes, $at + 32)
                if ([System.Text.Encoding]::UTF8.GetString($bytes, $at + 46, $nameLength) -eq $Name) {
                    $local = [int][BitConverter]::ToUInt32($bytes, $at + 42)
                    [BitConverter]::GetBytes($Size).CopyTo($bytes, $at + 24)
                    [BitConverter]::GetBytes($Size).CopyTo($bytes, $local + 22)
                    $patched++
                }
                $at = $next
            }
            if ($patched -ne 1) { throw "no entry $Name in $Path" }
            [System.IO.File]::WriteAllBytes($Path, $bytes)
        }

        # One update as the program leaves it: the old executable in its folder,
        # the checked archive and the script (with its byte-order mark) in the
        # cache folder, and the parameters the program passes.
        # With Archive64 (an archive's bytes in base64), Sha256 and Bytes, the
        # update is that archive with the digest and size a record names;
        # otherwise an archive of Entries with its digest as computed here.
        function global:New-Update {
            param([string]$ProgramFolder = 'app', [string]$CacheFolder = 'updates', [object[]]$Entries,
                [switch]$NoOldProgram, [string]$ParentSeconds = '0.5', [string]$Archive64, [string]$Sha256,
                [long]$Bytes)
            $root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
            $program = Join-Path $root $ProgramFolder
            $work = Join-Path $root $CacheFolder
            [void][System.IO.Directory]::CreateDirectory($program)
            [void][System.IO.Directory]::CreateDirectory($work)
            $target = Join-Path $program 'Kestrive.exe'
            if (-not $NoOldProgram) { [System.IO.File]::WriteAllText($target, 'old build') }
            if ($null -eq $Entries) {
                $Entries = @(@{ Name = 'Kestrive.exe'; Data = 'new build' },
                    @{ Name = '使用说明.txt'; Data = '说明' })
            }
            $staging = Join-Path $root 'staging.zip'
            if ($Archive64) {
                [System.IO.File]::WriteAllBytes($staging, [System.Convert]::FromBase64String($Archive64))
                $sha = $Sha256
            } else {
                New-TestZip -Path $staging -Entries $Entries
                $sha = (Get-FileHash -LiteralPath $staging -Algorithm SHA256).Hash.ToLowerInvariant()
                $Bytes = (New-Object System.IO.FileInfo $staging).Length
            }
            $archive = Join-Path $work "$sha.zip"
            [System.IO.File]::Move($staging, $archive)
            $script = Join-Path $work 'program-update-5f3a.ps1'
            $text = [System.IO.File]::ReadAllBytes($script:Source)
            [System.IO.File]::WriteAllBytes($script, [byte[]](@(0xEF, 0xBB, 0xBF) + $text))
            # The parent notes when it ends, in microseconds since 1970.
            $ended = Join-Path $root 'parent-ended'
            $global:Parent = Start-Process -FilePath $global:ShExe -PassThru `
                -ArgumentList @('-c', "`"sleep $ParentSeconds; date +%s%6N > '$ended'`"")
            return @{
                Program = $program; Work = $work; ParentEnded = $ended; Log = (Join-Path $work 'program-update.log')
                Result = (Join-Path $work 'program-update-result.txt')
                Params = [ordered]@{ Archive = $archive; Target = $target; ParentPid = $global:Parent.Id; WorkDir = $work
                    ScriptPath = $script; Sha256 = $sha; Bytes = $Bytes }
            }
        }

        function global:Invoke-Updater($Update) {
            $params = $Update.Params
            $global:LASTEXITCODE = -1
            & $params.ScriptPath @params *> $null
            return $LASTEXITCODE
        }

        function global:Get-Box([string]$Code, [string]$Log) {
            '程序自动更新失败（' + $Code + '）。请从网页下载最新Kestrive。' + "`r`n`r`n" + '更新日志：' + $Log
        }

        # Whatever a run leaves in the cache folder besides the log and result.
        function global:Get-Leftovers($Update) {
            @(Get-ChildItem -LiteralPath $Update.Work -Force | Where-Object {
                    $_.Name -ne 'program-update.log' -and $_.Name -ne 'program-update-result.txt' } |
                ForEach-Object { $_.Name })
        }
    }

    BeforeEach {
        $global:Boxes = New-Object System.Collections.Generic.List[object]
        $global:Started = New-Object System.Collections.Generic.List[object]
        $global:Spawned = New-Object System.Collections.Generic.List[object]
        $global:NewProgram = 'runs'
        Mock Show-FailureBox {
            $target = $global:Update.Params.Target
            $now = if ([System.IO.File]::Exists($target)) { [System.IO.File]::ReadAllText($target) } else { $null }
            $global:Boxes.Add([pscustomobject]@{ Text = $Text; TargetAtBox = $now })
        }
        # Here only a symbolic link carries a reparse point.
        $global:ReparseTag = [uint32]2684354572  # IO_REPARSE_TAG_SYMLINK
        Mock Get-ReparseTag {
            if ($null -eq $global:ReparseTag) { throw 'cannot list it' }
            return $global:ReparseTag
        }
        Mock Start-UpdatedProgram {
            $global:Started.Add([pscustomobject]@{ Path = $Path; Folder = $Folder
                    Content = [System.IO.File]::ReadAllText($Path); ParentExited = $global:Parent.HasExited })
            if ($global:NewProgram -eq 'fails') { throw 'the file is not a program' }
            if ($global:NewProgram -eq 'exits') {
                $process = Start-Process -FilePath $global:TrueExe -PassThru
                $process.WaitForExit()
            } else {
                $process = Start-Process -FilePath $global:SleepExe -ArgumentList '30' -PassThru
            }
            $global:Spawned.Add($process)
            return $process
        }
    }

    AfterEach {
        $global:Spawned.Add($global:Parent)
        foreach ($p in $global:Spawned) {
            if ($null -ne $p -and -not $p.HasExited) { $p.Kill() }
        }
    }

    Context 'replacement' {
        It 'swaps in the new program and starts it (<Label>)' -ForEach @(
            @{ Label = 'space, quote, brackets and Chinese in the paths'; ProgramFolder = "Program Files'[1]/快速 助手"
                CacheFolder = "更新 缓存's [x]"; Entries = $null; NoOld = $false; Expected = 'new build' }
            @{ Label = 'no old executable, executable at the 33,554,432-byte limit'; ProgramFolder = 'app'
                CacheFolder = 'updates'; NoOld = $true; Expected = $null
                Entries = @(@{ Name = 'Kestrive.exe'; Zeros = 33554432 }, @{ Name = '使用说明.txt'; Data = 'x' }) }
        ) {
            $global:Update = New-Update -ProgramFolder $ProgramFolder -CacheFolder $CacheFolder -Entries $Entries -NoOldProgram:$NoOld -ParentSeconds 2
            [System.IO.File]::WriteAllText($Update.Log, "earlier line`r`n")
            $target = $Update.Params.Target

            Invoke-Updater $Update | Should -Be 0

            $global:Started.Count | Should -Be 1
            $Started[0].Path | Should -Be $target
            $Started[0].Folder | Should -Be $Update.Program
            $Started[0].ParentExited | Should -BeTrue
            if ($null -ne $Expected) { $Started[0].Content | Should -Be $Expected }
            (New-Object System.IO.FileInfo $target).Length | Should -BeGreaterThan 0
            [System.IO.File]::ReadAllText($Update.Result) | Should -BeExactly 'OK'
            @(Get-ChildItem -LiteralPath $Update.Program -Force | ForEach-Object { $_.Name }) | Should -Be @('Kestrive.exe')
            Get-Leftovers $Update | Should -BeNullOrEmpty
            $global:Boxes.Count | Should -Be 0

            $lines = [System.IO.File]::ReadAllLines($Update.Log)
            $lines[0] | Should -Be 'earlier line'
            $lines[1..3] | ForEach-Object { $_ | Should -Match '^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z \S' }
            ($lines[1..3] | ForEach-Object { $_.Substring($_.IndexOf(' ') + 1) }) |
                Should -Be @('Updater started.', 'Parent process exited.', 'Replacement succeeded and the new process started.')
            $parentEnded = [long]([System.IO.File]::ReadAllText($Update.ParentEnded).Trim())
            $loggedExit = [DateTime]::Parse($lines[2].Substring(0, $lines[2].IndexOf(' ')), $null,
                [System.Globalization.DateTimeStyles]::RoundtripKind)
            ($loggedExit - [DateTime]::UnixEpoch).Ticks / 10 | Should -BeGreaterOrEqual $parentEnded
        }

        # The archive as `kestrive-release program-archive` writes it (the executable
        # "new build", the note "说明"), with the lower-case digest and the size
        # that a record names, as sha256sum and the file system gave them: no
        # digest computed here as the updater computes it.
        It 'installs the release tool''s archive under the digest and size its record names' {
            $global:Update = New-Update -Sha256 '60d2bb593f3e3d0efdd983f955b965ab2671c809d90a244f3a6dbd409d324523' -Bytes 245 -Archive64 (
                'UEsDBBQAAAgAAAAAIQASDkK/CQAAAAkAAAAMAAAAS2VzdHJpdmUuZXhlbmV3IGJ1aWxkUEsDBBQAAAgAAAAAIQDh60U1BgAAAAYAAAAQAAAA' +
                '5L2/55So6K+05piOLnR4dOivtOaYjlBLAQIUABQAAAgAAAAAIQASDkK/CQAAAAkAAAAMAAAAAAAAAAAAAAAAAAAAAABLZXN0cml2ZS5leGVQ' +
                'SwECFAAUAAAIAAAAACEA4etFNQYAAAAGAAAAEAAAAAAAAAAAAAAAAAAzAAAA5L2/55So6K+05piOLnR4dFBLBQYAAAAAAgACAHgAAABnAAAA' +
                'AAA=')

            Invoke-Updater $Update | Should -Be 0

            [System.IO.File]::ReadAllText($Update.Params.Target) | Should -BeExactly 'new build'
            [System.IO.File]::ReadAllText($Update.Result) | Should -BeExactly 'OK'
            $global:Boxes.Count | Should -Be 0
            Get-Leftovers $Update | Should -BeNullOrEmpty
        }

        It 'keeps the new program when its backup cannot be deleted after "OK"' {
            $global:Update = New-Update
            Mock Remove-Item -ParameterFilter { ([string]$LiteralPath).Contains('.old.') } { throw 'access denied' }

            Invoke-Updater $Update | Should -Be 0

            [System.IO.File]::ReadAllText($Update.Params.Target) | Should -Be 'new build'
            [System.IO.File]::ReadAllText($Update.Result) | Should -BeExactly 'OK'
            $Spawned[0].HasExited | Should -BeFalse
            $global:Boxes.Count | Should -Be 0
            @(Get-ChildItem -LiteralPath $Update.Program -Filter 'Kestrive.exe.old.*').Count | Should -Be 1
            $log = [System.IO.File]::ReadAllText($Update.Log)
            $log | Should -Match 'Could not delete .*Kestrive\.exe\.old\.[0-9a-f]{32}: access denied'
            $log | Should -Not -Match 'FAILED'
            Get-Leftovers $Update | Should -BeNullOrEmpty
        }

        It 'keeps the running new program when the result file cannot be written' {
            $global:Update = New-Update
            Mock Write-Result -ParameterFilter { $Text -eq 'OK' } { throw 'disk full' }

            Invoke-Updater $Update | Should -Be 0

            [System.IO.File]::ReadAllText($Update.Params.Target) | Should -Be 'new build'
            @(Get-ChildItem -LiteralPath $Update.Program -Force | ForEach-Object { $_.Name }) | Should -Be @('Kestrive.exe')
            $global:Boxes.Count | Should -Be 0
            $log = [System.IO.File]::ReadAllText($Update.Log)
            $log | Should -Match 'Could not write the result file: disk full'
            $log | Should -Not -Match 'FAILED'
        }

        # Field condition: Kestrive.exe in a OneDrive folder carries a cloud-files
        # tag even when fully on the device (a link stands in for it here).
        It 'replaces an executable whose reparse tag is <Label>' -ForEach @(
            @{ Label = 'cloud files'; Tag = [uint32]2415919130 }          # 0x9000001A
            @{ Label = 'a cloud-files variant'; Tag = [uint32]2415943706 }  # 0x9000601A
            @{ Label = 'deduplication'; Tag = [uint32]2147483667 }         # 0x80000013
        ) {
            $global:Update = New-Update
            $target = $Update.Params.Target
            $real = Join-Path $Update.Program 'synced.exe'
            Move-Item -LiteralPath $target -Destination $real
            [void](New-Item -ItemType SymbolicLink -Path $target -Target $real)
            $global:ReparseTag = $Tag

            Invoke-Updater $Update | Should -Be 0

            [System.IO.File]::ReadAllText($target) | Should -Be 'new build'
            [System.IO.File]::ReadAllText($Update.Result) | Should -BeExactly 'OK'
            $global:Boxes.Count | Should -Be 0
        }

        # Antivirus may hold the log for a moment just as the updater starts; the
        # program gives up on the update without the first line.
        It 'writes its first log line although the log cannot be written at first' {
            $global:Update = New-Update
            [void][System.IO.Directory]::CreateDirectory($Update.Log)
            $freed = Start-Process -FilePath $global:ShExe -PassThru -ArgumentList @('-c', "`"sleep 0.3; rmdir '$($Update.Log)'`"")
            $global:Spawned.Add($freed)

            Invoke-Updater $Update | Should -Be 0

            $lines = [System.IO.File]::ReadAllLines($Update.Log)
            $lines[0] | Should -Match '^\S+ Updater started\.$'
        }

        It 'puts the old program back, unstarted, when the new one <Label>' -ForEach @(
            @{ Label = 'exits at once'; NewProgram = 'exits' }
            @{ Label = 'cannot be started'; NewProgram = 'fails' }
        ) {
            $global:Update = New-Update
            $global:NewProgram = $NewProgram

            Invoke-Updater $Update | Should -Be 1

            [System.IO.File]::ReadAllText($Update.Params.Target) | Should -Be 'old build'
            @(Get-ChildItem -LiteralPath $Update.Program -Force | ForEach-Object { $_.Name }) | Should -Be @('Kestrive.exe')
            $global:Started.Count | Should -Be 1
            [System.IO.File]::ReadAllText($Update.Result) | Should -BeExactly 'FAILED:UPDATE_START'
            $global:Boxes.Count | Should -Be 1
            $Boxes[0].Text | Should -BeExactly (Get-Box 'UPDATE_START' $Update.Log)
            # Restored before the box, which waits for the user.
            $Boxes[0].TargetAtBox | Should -Be 'old build'
            [System.IO.File]::ReadAllText($Update.Log) | Should -Match 'FAILED:UPDATE_START'
            Get-Leftovers $Update | Should -BeNullOrEmpty
        }
    }

    Context 'refusals that leave the old program in place' {
        It '<Code> when <Label>' -ForEach @(
            @{ Code = 'UPDATE_PATH'; Label = 'the target path is relative'; Change = { param($u) $u.Params.Target = 'Kestrive.exe' } }
            @{ Code = 'UPDATE_ARCHIVE'; Label = 'the archive is missing'; Change = { param($u) Remove-Item -LiteralPath $u.Params.Archive } }
            @{ Code = 'UPDATE_SIZE'; Label = 'the size differs by one byte'; Change = { param($u) $u.Params.Bytes += 1 } }
            # Sizes and digests that match the file: only the limits refuse these.
            @{ Code = 'UPDATE_SIZE'; Label = 'the archive is one byte over 67,108,864, as announced'
                Change = { param($u)
                    $stream = [System.IO.File]::OpenWrite($u.Params.Archive)
                    try { $stream.SetLength(67108865) } finally { $stream.Dispose() }
                    $u.Params.Bytes = 67108865
                    $u.Params.Sha256 = (Get-FileHash -LiteralPath $u.Params.Archive -Algorithm SHA256).Hash.ToLowerInvariant() } }
            @{ Code = 'UPDATE_SIZE'; Label = 'the archive is empty, as announced'
                Change = { param($u)
                    [System.IO.File]::WriteAllBytes($u.Params.Archive, [byte[]]@())
                    $u.Params.Bytes = 0
                    $u.Params.Sha256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855' } }
            @{ Code = 'UPDATE_HASH'; Label = 'the digest differs'; Change = { param($u) $u.Params.Sha256 = '0' * 64 } }
            @{ Code = 'UPDATE_TARGET'; Label = 'the target is a folder'
                Change = { param($u) Remove-Item -LiteralPath $u.Params.Target; [void][System.IO.Directory]::CreateDirectory($u.Params.Target) } }
            @{ Code = 'UPDATE_TARGET'; Label = "the target's folder is missing"
                Change = { param($u) $u.Params.Target = Join-Path (Join-Path $u.Program 'gone') 'Kestrive.exe' } }
            @{ Code = 'UPDATE_TARGET'; Label = 'the target is a link'
                Change = { param($u)
                    $real = Join-Path $u.Program 'real.exe'
                    Move-Item -LiteralPath $u.Params.Target -Destination $real
                    [void](New-Item -ItemType SymbolicLink -Path $u.Params.Target -Target $real) } }
            @{ Code = 'UPDATE_TARGET'; Label = 'the target is a junction'
                Change = { param($u)
                    $global:ReparseTag = [uint32]2684354563  # IO_REPARSE_TAG_MOUNT_POINT
                    $real = Join-Path $u.Program 'real.exe'
                    Move-Item -LiteralPath $u.Params.Target -Destination $real
                    [void](New-Item -ItemType SymbolicLink -Path $u.Params.Target -Target $real) } }
            @{ Code = 'UPDATE_TARGET'; Label = "the target's reparse tag cannot be read"
                Change = { param($u)
                    $global:ReparseTag = $null
                    $real = Join-Path $u.Program 'real.exe'
                    Move-Item -LiteralPath $u.Params.Target -Destination $real
                    [void](New-Item -ItemType SymbolicLink -Path $u.Params.Target -Target $real) } }
        ) {
            $global:Update = New-Update
            & $Change $Update
            $before = @(Get-ChildItem -LiteralPath $Update.Program -Force | ForEach-Object { $_.Name })

            Invoke-Updater $Update | Should -Be 1

            [System.IO.File]::ReadAllText($Update.Result) | Should -BeExactly "FAILED:$Code"
            [System.IO.File]::ReadAllLines($Update.Log)[-1] | Should -Match " FAILED:$Code$"
            $global:Boxes.Count | Should -Be 1
            $Boxes[0].Text | Should -BeExactly (Get-Box $Code $Update.Log)
            $global:Started.Count | Should -Be 0
            @(Get-ChildItem -LiteralPath $Update.Program -Force | ForEach-Object { $_.Name }) | Should -Be $before
            if ([System.IO.File]::Exists((Join-Path $Update.Program 'Kestrive.exe'))) {
                [System.IO.File]::ReadAllText((Join-Path $Update.Program 'Kestrive.exe')) | Should -Be 'old build'
            }
            Get-Leftovers $Update | Should -BeNullOrEmpty
        }

        It 'UPDATE_FAILED for an error without a code of its own, before touching anything' {
            # Tests run as root, whom no folder permission stops: the write probe fails here instead.
            $global:Update = New-Update
            Mock Test-FolderWritable { throw 'access denied' }

            Invoke-Updater $Update | Should -Be 1

            [System.IO.File]::ReadAllText($Update.Result) | Should -BeExactly 'FAILED:UPDATE_FAILED'
            [System.IO.File]::ReadAllText($Update.Log) | Should -Match 'Error: access denied'
            $Boxes[0].Text | Should -BeExactly (Get-Box 'UPDATE_FAILED' $Update.Log)
            [System.IO.File]::ReadAllText($Update.Params.Target) | Should -Be 'old build'
            @(Get-ChildItem -LiteralPath $Update.Program -Force).Count | Should -Be 1
            $global:Started.Count | Should -Be 0
            Get-Leftovers $Update | Should -BeNullOrEmpty
        }

        It 'UPDATE_PARENT_TIMEOUT when the program never ends, before touching anything' {
            $global:Update = New-Update
            $global:Parent.Kill()
            $global:Parent = Start-Process -FilePath $global:SleepExe -ArgumentList '30' -PassThru
            $Update.Params.ParentPid = $global:Parent.Id
            $Update.Params.ParentWaitSeconds = 1

            Invoke-Updater $Update | Should -Be 1

            $global:Parent.HasExited | Should -BeFalse
            [System.IO.File]::ReadAllText($Update.Result) | Should -BeExactly 'FAILED:UPDATE_PARENT_TIMEOUT'
            [System.IO.File]::ReadAllText($Update.Params.Target) | Should -Be 'old build'
            @(Get-ChildItem -LiteralPath $Update.Program -Force).Count | Should -Be 1
            [System.IO.File]::ReadAllText($Update.Log) | Should -Not -Match 'Parent process exited'
            $Boxes[0].Text | Should -BeExactly (Get-Box 'UPDATE_PARENT_TIMEOUT' $Update.Log)
            Get-Leftovers $Update | Should -BeNullOrEmpty
        }
    }

    Context 'archive checks' {
        It 'refuses an archive whose <Label>' -ForEach @(
            @{ Label = 'executable entry has 40,000,000 bytes'; Reason = "entry 'Kestrive.exe' too large"
                Entries = @(@{ Name = 'Kestrive.exe'; Zeros = 40000000 }, @{ Name = '使用说明.txt'; Data = 'x' }) }
            @{ Label = 'executable entry is one byte over 33,554,432'; Reason = "entry 'Kestrive.exe' too large"
                Entries = @(@{ Name = 'Kestrive.exe'; Zeros = 33554433 }, @{ Name = '使用说明.txt'; Data = 'x' }) }
            @{ Label = 'note is a symbolic link'; Reason = "link entry '使用说明.txt'"
                Entries = @(@{ Name = 'Kestrive.exe'; Data = 'new' },
                    @{ Name = '使用说明.txt'; Data = '/etc/passwd'; Attributes = [int]0xA1FF0000 }) }
            @{ Label = 'note name climbs with ".."'; Reason = "entry name '../使用说明.txt'"
                Entries = @(@{ Name = 'Kestrive.exe'; Data = 'new' }, @{ Name = '../使用说明.txt'; Data = 'x' }) }
            @{ Label = 'note name holds a backslash'; Reason = "entry name 'docs\使用说明.txt'"
                Entries = @(@{ Name = 'Kestrive.exe'; Data = 'new' }, @{ Name = 'docs\使用说明.txt'; Data = 'x' }) }
            @{ Label = 'second entry is a folder'; Reason = "entry name 'docs/'"
                Entries = @(@{ Name = 'Kestrive.exe'; Data = 'new' }, @{ Name = 'docs/'; Data = '' }) }
            @{ Label = 'executable name is repeated, as Windows sees it'; Reason = "repeated entry 'KESTRIVE.EXE'"
                Entries = @(@{ Name = 'Kestrive.exe'; Data = 'new' }, @{ Name = 'KESTRIVE.EXE'; Data = 'x' }) }
            @{ Label = 'entries are three'; Reason = 'entry count'
                Entries = @(@{ Name = 'Kestrive.exe'; Data = 'new' }, @{ Name = '使用说明.txt'; Data = 'x' },
                    @{ Name = 'extra.dll'; Data = 'x' }) }
            @{ Label = 'note has another name'; Reason = 'required entries missing'
                Entries = @(@{ Name = 'Kestrive.exe'; Data = 'new' }, @{ Name = 'readme.txt'; Data = 'x' }) }
            @{ Label = 'executable is empty'; Reason = 'empty executable'
                Entries = @(@{ Name = 'Kestrive.exe'; Data = '' }, @{ Name = '使用说明.txt'; Data = 'x' }) }
            # The announced size bounds what is written, whatever the data holds.
            @{ Label = 'executable inflates past the size it announces'; Reason = 'entry inflates past its size'
                Entries = @(@{ Name = 'Kestrive.exe'; Data = 'new build'; Stored = $true; Announce = 4 },
                    @{ Name = '使用说明.txt'; Data = 'x' }) }
            @{ Label = 'executable ends short of the size it announces'; Reason = 'entry shorter than its size'
                Entries = @(@{ Name = 'Kestrive.exe'; Data = 'new build'; Stored = $true; Announce = 20 },
                    @{ Name = '使用说明.txt'; Data = 'x' }) }
        ) {
            $global:Update = New-Update -Entries $Entries

            Invoke-Updater $Update | Should -Be 1

            [System.IO.File]::ReadAllText($Update.Result) | Should -BeExactly 'FAILED:UPDATE_PROGRAM_ARCHIVE'
            [System.IO.File]::ReadAllText($Update.Log) | Should -Match ([regex]::Escape("Archive refused: $Reason"))
            [System.IO.File]::ReadAllText($Update.Params.Target) | Should -Be 'old build'
            @(Get-ChildItem -LiteralPath $Update.Program -Force).Count | Should -Be 1
            $global:Started.Count | Should -Be 0
            $Boxes[0].Text | Should -BeExactly (Get-Box 'UPDATE_PROGRAM_ARCHIVE' $Update.Log)
            Get-Leftovers $Update | Should -BeNullOrEmpty
        }

        It 'refuses a file that is not a zip' {
            $global:Update = New-Update
            [System.IO.File]::WriteAllText($Update.Params.Archive, 'not a zip archive at all')
            $Update.Params.Bytes = (New-Object System.IO.FileInfo $Update.Params.Archive).Length
            $Update.Params.Sha256 = (Get-FileHash -LiteralPath $Update.Params.Archive -Algorithm SHA256).Hash.ToLowerInvariant()

            Invoke-Updater $Update | Should -Be 1

            [System.IO.File]::ReadAllText($Update.Result) | Should -BeExactly 'FAILED:UPDATE_PROGRAM_ARCHIVE'
            [System.IO.File]::ReadAllText($Update.Params.Target) | Should -Be 'old build'
            Get-Leftovers $Update | Should -BeNullOrEmpty
        }
    }
}
