# The CLI redirect script under pwsh. The builds it probes are real small
# executables (shell scripts named codex.exe) in a private folder tree that
# stands in for the user profile, the application-data folders and the command
# path; the user-level registry value and the settings broadcast are replaced.

Describe 'Restore-CodexAppCLI' {
    BeforeAll {
        $script:Script = Join-Path (Join-Path (Join-Path (Join-Path $PSScriptRoot '..') '..') 'src') 'assets'
        $script:Script = Join-Path (Join-Path $script:Script 'maintenance') 'Restore-CodexAppCLI.ps1'
        $script:Variables = @('PATH', 'USERPROFILE', 'LOCALAPPDATA', 'APPDATA', 'NPM_CONFIG_PREFIX', 'NVM_HOME',
            'CODEX_CLI_PATH')

        # The script's own seams must exist before they can be mocked.
        foreach ($name in @('Get-CodexUserSetting', 'Set-CodexUserSetting', 'Invoke-CodexSettingBroadcast')) {
            Set-Item -Path "function:global:$name" -Value { param($Value) }
        }
        # The fake registry lives in one global table: mocks run in the scope of
        # the script that calls them.
        Mock Get-CodexUserSetting { $global:Fake.User }
        Mock Set-CodexUserSetting {
            $global:Fake.Writes.Add($Value)
            if ($global:Fake.OnWrite) {
                $action = $global:Fake.OnWrite
                $global:Fake.OnWrite = $null
                & $action $Value
            } else {
                $global:Fake.User = $Value
            }
        }
        Mock Invoke-CodexSettingBroadcast {
            $global:Fake.Broadcasts++
            $global:Fake.BroadcastAnswer
        }

        function Join-Parts([string[]]$Parts) {
            $path = $script:Root
            foreach ($part in $Parts) { $path = Join-Path $path $part }
            return $path
        }
        # An executable answering "--version" with the given shell commands.
        function New-Cli([string[]]$Parts, [string]$Body) {
            $path = Join-Parts $Parts
            [void](New-Item -ItemType Directory -Force -Path (Split-Path -Parent $path))
            [System.IO.File]::WriteAllText($path, "#!/bin/sh`n$Body`n")
            & chmod +x $path
            return $path
        }
        function New-VersionCli([string[]]$Parts, [string]$Version) {
            return New-Cli $Parts "echo 'codex-cli $Version'"
        }
        function Set-CommandPath([string[]]$Folders) {
            $env:PATH = (@($Folders | ForEach-Object { Join-Parts @($_) }) + @('/usr/bin', '/bin')) -join ':'
        }
        # Runs the script as the "redirect" action does: in this session, with
        # errors stopping the caller and a stale exit code left behind.
        function Invoke-Restore([hashtable]$Arguments = @{}) {
            $ErrorActionPreference = 'Stop'
            $global:LASTEXITCODE = 7
            $lines = @(& $script:Script @Arguments *>&1 | ForEach-Object { [string]$_ })
            return [pscustomobject]@{ Code = $global:LASTEXITCODE; Lines = $lines; Text = $lines -join "`n" }
        }
        function Get-Backups {
            $folder = Join-Parts @('profile', '.codex', 'repair-backups', 'runtime-switch')
            if (-not (Test-Path -LiteralPath $folder)) { return @() }
            return @(Get-ChildItem -LiteralPath $folder -File)
        }
    }

    BeforeEach {
        $script:Saved = @{}
        foreach ($name in $script:Variables) {
            $script:Saved[$name] = [Environment]::GetEnvironmentVariable($name)
            [Environment]::SetEnvironmentVariable($name, $null)
        }
        $script:Root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        $env:USERPROFILE = Join-Parts @('profile')
        $env:LOCALAPPDATA = Join-Parts @('local')
        $env:APPDATA = Join-Parts @('roaming')
        Set-CommandPath @()
        $global:Fake = @{ User = $null; Writes = New-Object System.Collections.Generic.List[object]; OnWrite = $null
            Broadcasts = 0; BroadcastAnswer = $true }
    }

    AfterEach {
        foreach ($name in $script:Variables) { [Environment]::SetEnvironmentVariable($name, $script:Saved[$name]) }
    }

    It 'selects the newer of <Higher> and <Lower> whichever comes first' -ForEach @(
        @{ Higher = '0.10.0'; Lower = '0.9.0' }
        @{ Higher = '2.0.0'; Lower = '1.99.99' }
        @{ Higher = '1.2.3'; Lower = '1.2.3-rc' }
        @{ Higher = '1.0.0-alpha.10'; Lower = '1.0.0-alpha.9' }
        @{ Higher = '1.0.0-alpha.1'; Lower = '1.0.0-alpha' }
        @{ Higher = '1.0.0-alpha.beta'; Lower = '1.0.0-alpha.1' }
        @{ Higher = '1.0.0-rc.1'; Lower = '1.0.0-beta.11' }
        @{ Higher = '1.0.0-alpha'; Lower = '1.0.0-Beta' }
        @{ Higher = '1.2.4+build.1'; Lower = '1.2.3+build.9' }
    ) {
        foreach ($order in @(@($Higher, $Lower), @($Lower, $Higher))) {
            $first = New-VersionCli @('a', 'codex.exe') $order[0]
            $second = New-VersionCli @('b', 'codex.exe') $order[1]
            $global:Fake.User = $null
            Set-CommandPath @('a', 'b')
            $run = Invoke-Restore
            $run.Code | Should -Be 0 -Because $run.Text
            $expected = if ($order[0] -eq $Higher) { $first } else { $second }
            $global:Fake.User | Should -Be $expected
            $run.Lines | Should -Contain "Found $($order[0]): $first"
        }
    }

    It 'keeps the first of equal versions, build metadata ignored' {
        $first = New-VersionCli @('a', 'codex.exe') '1.2.3-rc.1+b'
        New-VersionCli @('b', 'codex.exe') '1.2.3-rc.1+a' | Out-Null
        Set-CommandPath @('a', 'b')
        (Invoke-Restore).Code | Should -Be 0
        $global:Fake.User | Should -Be $first
    }

    It 'skips builds that hang, fail or answer something else, and kills the hanging one' {
        $pidFile = Join-Parts @('hang.pid')
        $hang = New-Cli @('a', 'codex.exe') "echo `$`$ > '$pidFile'; exec sleep 60"
        $failing = New-Cli @('b', 'codex.exe') "echo 'codex-cli 9.0.0'; exit 3"
        $vague = New-VersionCli @('c', 'codex.exe') '9.1'
        $good = New-VersionCli @('d', 'codex.exe') '0.5.0'
        Set-CommandPath @('a', 'b', 'c', 'd')

        $run = Invoke-Restore
        $run.Code | Should -Be 0 -Because $run.Text
        $global:Fake.User | Should -Be $good
        $run.Lines | Should -Contain "Skipping ${hang}: Version check timed out."
        $run.Lines | Should -Contain "Skipping ${failing}: The executable did not report a valid Codex CLI version."
        $run.Lines | Should -Contain "Skipping ${vague}: The executable did not report a valid Codex CLI version."
        $hung = [int](Get-Content -LiteralPath $pidFile)
        Get-Process -Id $hung -ErrorAction SilentlyContinue | Should -BeNullOrEmpty
    }

    It 'fails without a working build and changes nothing' {
        New-Cli @('a', 'codex.exe') 'exit 1' | Out-Null
        Set-CommandPath @('a')
        $global:Fake.User = 'C:\old\codex.exe'
        $run = Invoke-Restore
        $run.Code | Should -Be 1
        $run.Lines | Should -Contain 'No working Codex CLI found. Install or update the CLI, or pass -CliPath with its native codex.exe path.'
        $global:Fake.Writes.Count | Should -Be 0
        @(Get-Backups).Count | Should -Be 0
        $env:CODEX_CLI_PATH | Should -BeNullOrEmpty
    }

    It 'probes every known place once and, in preview, writes nothing' {
        $places = @(
            ,@('bin', 'codex.exe')
            ,@('profile', 'custom', 'codex.exe')
            ,@('local', 'custom', 'codex.exe')
            ,@('profile', '.codex', 'cli', 'codex.exe')
            ,@('profile', '.local', 'bin', 'codex.exe')
            ,@('profile', 'scoop', 'apps', 'codex', 'current', 'codex.exe')
            ,@('local', 'Programs', 'Codex', 'codex.exe')
            ,@('roaming', 'npm', 'node_modules', '@openai', 'codex', 'vendor', 'x86_64', 'codex', 'codex.exe')
            ,@('roaming', 'npm', 'node_modules', '@openai', 'codex', 'node_modules', '@openai', 'codex-win32-arm64', 'vendor', 'aarch64', 'codex.exe')
            ,@('node', 'node_modules', '@openai', 'codex-win32-x64', 'vendor', 'x86_64', 'codex.exe')
            ,@('local', 'Programs', 'nodejs', 'v22', 'node_modules', '@openai', 'codex', 'vendor', 'codex.exe')
            ,@('nvm', 'v20.1.0', 'node_modules', '@openai', 'codex', 'vendor', 'x', 'codex.exe')
            ,@('prefix', 'node_modules', '@openai', 'codex-win32-x64', 'vendor', 'codex.exe')
            ,@('local', 'Volta', 'tools', 'image', 'packages', '@openai', 'codex', 'node_modules', '@openai', 'codex', 'vendor', 'codex.exe')
        )
        $paths = @()
        $expected = @()
        for ($i = 0; $i -lt $places.Count; $i++) {
            $paths += New-VersionCli $places[$i] "0.1.$i"
            $expected += "Found 0.1.${i}: $($paths[-1])"
        }
        # Not places the app's CLI lives in.
        New-VersionCli @('roaming', 'npm', 'node_modules', 'other', 'vendor', 'codex.exe') '9.0.0' | Out-Null
        New-VersionCli @('profile', 'codex.exe') '9.0.1' | Out-Null
        New-Item -ItemType File -Force -Path (Join-Parts @('node', 'node.exe')) | Out-Null
        Set-CommandPath @('bin', 'node')
        $global:Fake.User = $paths[1]
        $env:CODEX_CLI_PATH = $paths[2]
        $env:NVM_HOME = Join-Parts @('nvm')
        $env:NPM_CONFIG_PREFIX = Join-Parts @('prefix')

        $run = Invoke-Restore @{ Preview = $true }
        $run.Code | Should -Be 0 -Because $run.Text
        @($run.Lines | Where-Object { $_ -like 'Found *' } | Sort-Object) | Should -Be @($expected | Sort-Object)
        $run.Lines | Should -Contain "Selected: $($paths[-1])"
        $run.Lines | Should -Contain "Previous user value: $($paths[1])"
        $run.Lines | Should -Contain 'Preview only. No settings or files were changed.'
        $global:Fake.Writes.Count | Should -Be 0
        $global:Fake.Broadcasts | Should -Be 0
        @(Get-Backups).Count | Should -Be 0
        $env:CODEX_CLI_PATH | Should -Be $paths[2]
    }

    It 'switches from <Label> with a backup record written first' -ForEach @(
        @{ Label = 'a previous value'; Previous = 'C:\Users\me\AppData\Roaming\npm\codex.exe' }
        @{ Label = 'no previous value'; Previous = $null }
    ) {
        $cli = New-VersionCli @('bin', 'codex.exe') '0.3.0'
        Set-CommandPath @('bin')
        $global:Fake.User = $Previous

        $run = Invoke-Restore
        $run.Code | Should -Be 0 -Because $run.Text
        $global:Fake.User | Should -Be $cli
        $global:Fake.Writes.Count | Should -Be 1
        $env:CODEX_CLI_PATH | Should -Be $cli
        $global:Fake.Broadcasts | Should -Be 1
        $run.Lines | Should -Contain 'Done. Fully quit Codex App, then reopen it from the Start menu.'
        $run.Lines | Should -Contain 'This changes the runtime path only. It does not install a CLI or grant model access.'

        $backups = @(Get-Backups)
        $backups.Count | Should -Be 1
        $backups[0].Name | Should -Match '^\d{8}-\d{6}-[0-9a-f]{32}\.json$'
        $run.Lines | Should -Contain "Backup: $($backups[0].FullName)"
        $bytes = [System.IO.File]::ReadAllBytes($backups[0].FullName)
        [char]$bytes[0] | Should -Be '{'
        $raw = [System.Text.Encoding]::UTF8.GetString($bytes)
        @([regex]::Matches($raw, '"(\w+)"\s*:') | ForEach-Object { $_.Groups[1].Value }) |
            Should -Be @('schemaVersion', 'variable', 'scope', 'value', 'replacement', 'createdAt')
        $raw | Should -Match '"createdAt":\s*"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}[+-]\d\d:\d\d"'
        $record = $raw | ConvertFrom-Json
        $record.schemaVersion | Should -Be 1
        $record.variable | Should -BeExactly 'CODEX_CLI_PATH'
        $record.scope | Should -BeExactly 'User'
        $record.value | Should -Be $Previous
        $record.replacement | Should -Be $cli
    }

    It 'writes no backup when the user setting already matches, and ends with 0 over a stale exit code' {
        $cli = New-VersionCli @('bin', 'codex.exe') '0.3.0'
        Set-CommandPath @('bin')
        $global:Fake.User = $cli
        $global:Fake.BroadcastAnswer = $false

        $run = Invoke-Restore
        $run.Code | Should -Be 0 -Because $run.Text
        $run.Lines | Should -Contain 'The user setting already matches. No backup is needed.'
        $run.Lines | Should -Contain 'Environment notification timed out. Sign out of Windows and sign back in before opening Codex.'
        $global:Fake.Writes.Count | Should -Be 0
        @(Get-Backups).Count | Should -Be 0
        $env:CODEX_CLI_PATH | Should -Be $cli
    }

    It 'puts the old value back when the write <Label>' -ForEach @(
        @{ Label = 'reads back differently'; OnWrite = { param($Value) $global:Fake.User = 'C:\elsewhere\codex.exe' }
            Message = 'Verification failed; the previous user setting was restored.' }
        @{ Label = 'fails'; OnWrite = { param($Value) throw 'Access to the registry key is denied.' }
            Message = 'Access to the registry key is denied.' }
    ) {
        $cli = New-VersionCli @('bin', 'codex.exe') '0.3.0'
        Set-CommandPath @('bin')
        $global:Fake.User = 'C:\old\codex.exe'
        $global:Fake.OnWrite = $OnWrite

        $run = Invoke-Restore
        $run.Code | Should -Be 1
        $run.Lines | Should -Contain $Message
        $global:Fake.User | Should -Be 'C:\old\codex.exe'
        $global:Fake.Writes.ToArray() | Should -Be @($cli, 'C:\old\codex.exe')
        $env:CODEX_CLI_PATH | Should -BeNullOrEmpty
        $global:Fake.Broadcasts | Should -Be 0
    }

    It 'restores <Label> from the record of an earlier switch' -ForEach @(
        @{ Label = 'a previous value'; Previous = 'C:\old\codex.exe' }
        @{ Label = 'an unset variable'; Previous = $null }
    ) {
        $cli = New-VersionCli @('bin', 'codex.exe') '0.3.0'
        Set-CommandPath @('bin')
        $global:Fake.User = $Previous
        (Invoke-Restore).Code | Should -Be 0
        $record = (Get-Backups)[0].FullName

        $run = Invoke-Restore @{ RestoreBackup = $record }
        $run.Code | Should -Be 0 -Because $run.Text
        $global:Fake.User | Should -Be $Previous
        $global:Fake.Writes.ToArray() | Should -Be @($cli, $Previous)
        Should -ActualValue ([Environment]::GetEnvironmentVariable('CODEX_CLI_PATH')) -Be $Previous
        # Undoing is itself a switch, with its own record.
        @(Get-Backups).Count | Should -Be 2
    }

    It 'keeps the action of the restore that runs it in the new record, and reads such a record back' {
        New-VersionCli @('bin', 'codex.exe') '0.3.0' | Out-Null
        Set-CommandPath @('bin')
        $global:Fake.User = 'C:\old\codex.exe'
        (Invoke-Restore).Code | Should -Be 0
        $first = (Get-Backups)[0].FullName
        $action = 'ab' * 16
        $run = Invoke-Restore @{ RestoreBackup = $first; ActionId = $action; Sequence = 1765700000123 }
        $run.Code | Should -Be 0 -Because $run.Text
        $written = @(Get-Backups | Where-Object { $_.FullName -ne $first })[0].FullName
        $record = [System.IO.File]::ReadAllText($written) | ConvertFrom-Json
        $record.schemaVersion | Should -Be 2
        $record.actionId | Should -BeExactly $action
        $record.sequence | Should -Be 1765700000123
        # That record undoes the restore in turn.
        (Invoke-Restore @{ RestoreBackup = $written }).Code | Should -Be 0
        $global:Fake.User | Should -Not -Be 'C:\old\codex.exe'
    }

    It 'refuses a backup record <Label>' -ForEach @(
        @{ Label = 'for another variable'; Text = '{"schemaVersion":1,"variable":"PATH","scope":"User","value":"x"}' }
        @{ Label = 'for the machine scope'; Text = '{"schemaVersion":1,"variable":"CODEX_CLI_PATH","scope":"Machine","value":"x"}' }
        @{ Label = 'of another schema'; Text = '{"schemaVersion":2,"variable":"CODEX_CLI_PATH","scope":"User","value":"x"}' }
        @{ Label = 'with a schema text'; Text = '{"schemaVersion":"1","variable":"CODEX_CLI_PATH","scope":"User","value":"x"}' }
        @{ Label = 'without a value'; Text = '{"schemaVersion":1,"variable":"CODEX_CLI_PATH","scope":"User"}' }
        @{ Label = 'with a number as value'; Text = '{"schemaVersion":1,"variable":"CODEX_CLI_PATH","scope":"User","value":5}' }
        @{ Label = 'wrapped in an array'; Text = '[{"schemaVersion":1,"variable":"CODEX_CLI_PATH","scope":"User","value":"x"}]' }
        @{ Label = 'that is not JSON'; Text = 'schemaVersion=1' }
    ) {
        $record = Join-Parts @('record.json')
        New-Item -ItemType Directory -Force -Path $script:Root | Out-Null
        [System.IO.File]::WriteAllText($record, $Text)
        $global:Fake.User = 'C:\old\codex.exe'

        $run = Invoke-Restore @{ RestoreBackup = $record }
        $run.Code | Should -Be 1
        $run.Lines | Should -Contain 'This is not a compatible Codex runtime backup.'
        $global:Fake.Writes.Count | Should -Be 0
        @(Get-Backups).Count | Should -Be 0
    }

    It 'sets a given build even when a newer one is on the command path' {
        New-VersionCli @('bin', 'codex.exe') '9.0.0' | Out-Null
        $given = New-VersionCli @('mine', 'codex.exe') '0.1.0'
        Set-CommandPath @('bin')
        $run = Invoke-Restore @{ CliPath = $given }
        $run.Code | Should -Be 0 -Because $run.Text
        $global:Fake.User | Should -Be $given
        $run.Lines | Should -Not -Contain "Found 9.0.0: $(Join-Parts @('bin', 'codex.exe'))"
    }

    It 'refuses a given file that is no native executable' {
        $given = New-VersionCli @('mine', 'codex.cmd') '0.1.0'
        $run = Invoke-Restore @{ CliPath = $given }
        $run.Code | Should -Be 1
        $run.Lines | Should -Contain 'No working Codex CLI found. Install or update the CLI, or pass -CliPath with its native codex.exe path.'
        $global:Fake.Writes.Count | Should -Be 0
    }
}
