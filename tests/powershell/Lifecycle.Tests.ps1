# The lifecycle library and scripts under pwsh, with a small fake Windows in
# place of the Store, CIM, process, registry and file commands. Each script
# runs from a file, so its "exit" ends only the script and sets LASTEXITCODE.

Describe 'App lifecycle' {
    BeforeAll {
        . (Join-Path $PSScriptRoot 'LifecycleTexts.ps1')
        $script:Texts = Get-LifecycleTexts

        # Commands that pwsh on Linux lacks must exist before they can be mocked.
        # So must the library's own seams, which the scripts define only when they run.
        foreach ($name in @('Get-AppxPackage', 'Get-AppxPackageManifest', 'Get-CimInstance', 'Invoke-CimMethod',
                'Get-QuorvelUserSid', 'Get-QuorvelRegistryDefault')) {
            if (-not (Get-Command $name -ErrorAction SilentlyContinue)) {
                Set-Item -Path "function:global:$name" -Value {
                param($Name, $Package, $ClassName, $Filter, $InputObject, $MethodName, $Key) }
            }
        }

        # The fake system lives in one global table: mocks run in the scope of
        # the script that calls them, where this file's script scope is not seen.
        $global:Fake = @{}
        $global:Fake.Me = 'S-1-5-21-1000'
        $global:Fake.Session = [System.Diagnostics.Process]::GetCurrentProcess().SessionId
        $global:Fake.CodexRoot = 'C:\Program Files\WindowsApps\OpenAI.Codex_1.0.10.0_x64__2p2nqsd0c76g0'

        function New-Package([string]$Name, [string]$Family, [string]$Version, [string]$Location) {
            [pscustomobject]@{ Name = $Name; PackageFamilyName = $Family; Version = $Version
                InstallLocation = $Location; PackageFullName = "$Name|$Version|$Family" }
        }
        function New-Manifest([string[]]$Applications) {
            $entries = ($Applications | ForEach-Object { $id, $exe = $_ -split '=', 2; "<Application Id='$id' Executable='$exe'/>" }) -join ''
            [xml]"<Package><Applications>$entries</Applications></Package>"
        }
        # A process of the fake system. Stubborn ones survive Stop-Process.
        # OwnerCheck is the owner query's return value, or 'error' when it throws;
        # ExitsWhenAsked and ReusedBy (a new path under the same id) happen
        # between the listing and the owner query.
        function global:Add-Process([string]$Path, [string]$Owner = $global:Fake.Me, [int]$Session = $global:Fake.Session,
            [switch]$Stubborn, [object]$OwnerCheck = 0, [switch]$ExitsWhenAsked, [string]$ReusedBy = '') {
            $global:Fake.NextId++
            $process = [pscustomobject]@{ ProcessId = $global:Fake.NextId; ExecutablePath = $Path; Owner = $Owner
                SessionId = $Session; Stubborn = [bool]$Stubborn; OwnerCheck = $OwnerCheck; Alive = $true; Stops = 0
                ExitsWhenAsked = [bool]$ExitsWhenAsked; ReusedBy = $ReusedBy }
            $global:Fake.Processes.Add($process)
            return $process
        }
        # Each install is a Code.exe with or without bin\code.cmd beside it.
        function Install-Code([string]$Folder, [switch]$WithoutLauncher) {
            $global:Fake.Files += "$Folder\Code.exe"
            if (-not $WithoutLauncher) { $global:Fake.Files += "$Folder\bin\code.cmd" }
        }
        function Invoke-Text([string]$Name, [string]$Text) {
            $path = Join-Path $TestDrive "$Name.ps1"
            Set-Content -LiteralPath $path -Value $Text -Encoding utf8
            $global:LASTEXITCODE = -1
            & $path *> $null
            return $LASTEXITCODE
        }

        # Set once: each test starts from the fake system that BeforeEach lays out.
        Mock Get-QuorvelUserSid { $global:Fake.Me }
        Mock Get-AppxPackage { @($global:Fake.Packages | Where-Object { $_.Name -eq $Name }) }
        Mock Get-AppxPackageManifest { $global:Fake.Manifests[$Package] }
        Mock Get-CimInstance {
            if ($ClassName -ne 'Win32_Process') { throw "unexpected class $ClassName" }
            @($global:Fake.Processes | Where-Object { $_.Alive -and $Filter -eq ('SessionId=' + $_.SessionId) })
        }
        Mock Invoke-CimMethod {
            if ($MethodName -ne 'GetOwnerSid') { throw "unexpected method $MethodName" }
            if ($InputObject.ExitsWhenAsked) { $InputObject.Alive = $false }
            if ($InputObject.ReusedBy) {
                $InputObject.ExecutablePath = $InputObject.ReusedBy
                $InputObject.ReusedBy = ''
            }
            if ([string]$InputObject.OwnerCheck -eq 'error') { throw 'Not found' }
            [pscustomobject]@{ ReturnValue = $InputObject.OwnerCheck; Sid = $InputObject.Owner }
        }
        Mock Get-Process -ParameterFilter { $null -ne $Id } {
            $found = $global:Fake.Processes | Where-Object { $_.Alive -and $Id -contains $_.ProcessId }
            if ($found) { [pscustomobject]@{ Id = $found.ProcessId; Path = $found.ExecutablePath } }
        }
        Mock Get-Process -ParameterFilter { $Name -eq 'Code' } {
            @($global:Fake.Processes | Where-Object { $_.Alive -and $_.ExecutablePath -like '*\Code.exe' } |
                ForEach-Object { [pscustomobject]@{ Id = $_.ProcessId; Path = $_.ExecutablePath; SessionId = $_.SessionId } })
        }
        Mock Stop-Process {
            $found = $global:Fake.Processes | Where-Object { $Id -contains $_.ProcessId }
            $found.Stops++
            if (-not $found.Stubborn) { $found.Alive = $false }
        }
        Mock Start-Sleep { }
        Mock Start-Process {
            $global:Fake.Started.Add([pscustomobject]@{ FilePath = $FilePath; ArgumentList = $ArgumentList
                CodeExe = $env:QUORVEL_CODE_EXE; Electron = $env:ELECTRON_RUN_AS_NODE })
            if ($global:Fake.StartShows) { Add-Process $global:Fake.StartShows | Out-Null }
            if ($global:Fake.StartHelper) {
                $helper = $global:Fake.StartHelper
                Add-Process @helper | Out-Null
            }
            $shell = [pscustomobject]@{ Handle = 1; ExitCode = $global:Fake.StartExitCode }
            $shell | Add-Member -MemberType ScriptMethod -Name WaitForExit -Value { }
            $shell
        }
        Mock Get-QuorvelRegistryDefault { $global:Fake.Registry[$Key] }
        Mock Test-Path { $global:Fake.Files -contains $LiteralPath }
        Mock Get-Command -ParameterFilter { $Name -eq 'code.cmd' } {
            if ($global:Fake.CodeCmd) { [pscustomobject]@{ Path = $global:Fake.CodeCmd } }
        }
    }

    AfterAll {
        Remove-Variable -Name Fake -Scope Global
        Remove-Item -Path function:global:Add-Process
    }

    BeforeEach {
        $global:Fake.Packages = @()
        $global:Fake.Manifests = @{}
        $global:Fake.Processes = New-Object System.Collections.Generic.List[object]
        $global:Fake.NextId = 100
        $global:Fake.Files = @()
        $global:Fake.Registry = @{}
        $global:Fake.CodeCmd = $null
        $global:Fake.Started = New-Object System.Collections.Generic.List[object]
        # What a start makes appear: a path to run, or nothing for an app that never shows.
        $global:Fake.StartShows = $null
        # A further process that the start brings up (Add-Process parameters).
        $global:Fake.StartHelper = $null
        $global:Fake.StartExitCode = 0
    }

    Describe 'Test-QuorvelProcessPath' {
        BeforeAll { . $script:LibraryFile }

        It '<Path> under <Roots> is <Expected>' -ForEach @(
            @{ Path = 'C:\App\x.exe'; Roots = @('C:\App'); Expected = $true }
            @{ Path = 'c:\app\SUB\x.exe'; Roots = @('C:\App\\'); Expected = $true }
            @{ Path = 'C:\Apple\x.exe'; Roots = @('C:\App'); Expected = $false }
            @{ Path = 'C:\App'; Roots = @('C:\App'); Expected = $false }
            @{ Path = ''; Roots = @('C:\App'); Expected = $false }
            @{ Path = 'C:\App\x.exe'; Roots = @('', $null); Expected = $false }
            @{ Path = 'D:\B\y.exe'; Roots = @('C:\App', 'D:\B'); Expected = $true }
        ) {
            Test-QuorvelProcessPath -Path $Path -Roots $Roots | Should -Be $Expected
        }
    }

    Describe 'Find-QuorvelApp for Store apps' {
        BeforeAll { . $script:LibraryFile }

        It 'takes the highest version of the right family and its matching application' {
            $global:Fake.Packages = @(
                New-Package 'OpenAI.Codex' 'OpenAI.Codex_2p2nqsd0c76g0' '1.0.9.0' 'C:\Apps\Codex-9'
                New-Package 'OpenAI.Codex' 'OpenAI.Codex_2p2nqsd0c76g0' '1.0.10.0' 'C:\Apps\Codex-10'
                New-Package 'OpenAI.Codex' 'OpenAI.Codex_someoneelse' '9.0.0.0' 'C:\Apps\Impostor'
            )
            $global:Fake.Manifests['OpenAI.Codex|1.0.10.0|OpenAI.Codex_2p2nqsd0c76g0'] =
                New-Manifest @('Helper=app\helper.exe', 'App=app\ChatGPT.exe')
            $app = Find-QuorvelApp 'codex'
            $app.Root | Should -Be 'C:\Apps\Codex-10'
            $app.Executable | Should -Be 'C:\Apps\Codex-10\app\ChatGPT.exe'
            $app.AppId | Should -Be 'OpenAI.Codex_2p2nqsd0c76g0!App'
        }

        It 'finds Claude Desktop in mode desktop' {
            $global:Fake.Packages = @(New-Package 'Claude' 'Claude_pzs8sxrjxfjjc' '0.9.0.0' 'C:\Apps\Claude')
            $global:Fake.Manifests['Claude|0.9.0.0|Claude_pzs8sxrjxfjjc'] = New-Manifest @('Claude=app\claude.exe')
            $app = Find-QuorvelApp 'desktop'
            $app.AppId | Should -Be 'Claude_pzs8sxrjxfjjc!Claude'
            $app.Executable | Should -Be 'C:\Apps\Claude\app\claude.exe'
        }

        It 'returns nothing when only other families carry the name' {
            $global:Fake.Packages = @(New-Package 'OpenAI.Codex' 'OpenAI.Codex_someoneelse' '1.0.0.0' 'C:\Apps\Impostor')
            Find-QuorvelApp 'codex' | Should -BeNullOrEmpty
        }

        It 'throws APP_MANIFEST when no application matches the executable pattern' {
            $global:Fake.Packages = @(New-Package 'OpenAI.Codex' 'OpenAI.Codex_2p2nqsd0c76g0' '1.0.0.0' 'C:\Apps\Codex')
            $global:Fake.Manifests['OpenAI.Codex|1.0.0.0|OpenAI.Codex_2p2nqsd0c76g0'] =
                New-Manifest @('App=app\ChatGPT.exe.config', 'Other=app\Notepad.exe')
            { Find-QuorvelApp 'codex' } | Should -Throw 'APP_MANIFEST'
        }
    }

    Describe 'Find-QuorvelApp for VS Code' {
        BeforeAll {
            . $script:LibraryFile
            $script:Drive = @([System.IO.DriveInfo]::GetDrives() | Where-Object {
                    $_.DriveType -eq [System.IO.DriveType]::Fixed -and $_.IsReady })[0]
        }
        BeforeEach {
            $script:SavedEnvironment = @{}
            foreach ($name in @('LOCALAPPDATA', 'ProgramFiles', 'ProgramFiles(x86)', 'ProgramW6432')) {
                $script:SavedEnvironment[$name] = [Environment]::GetEnvironmentVariable($name)
            }
            [Environment]::SetEnvironmentVariable('LOCALAPPDATA', 'C:\Users\me\AppData\Local')
            [Environment]::SetEnvironmentVariable('ProgramFiles', 'C:\Program Files')
            [Environment]::SetEnvironmentVariable('ProgramFiles(x86)', 'C:\Program Files (x86)')
            [Environment]::SetEnvironmentVariable('ProgramW6432', $null)
        }
        AfterEach {
            foreach ($name in $script:SavedEnvironment.Keys) {
                [Environment]::SetEnvironmentVariable($name, $script:SavedEnvironment[$name])
            }
        }

        It 'prefers a running copy of this session over the installed ones' {
            Install-Code 'C:\Users\me\AppData\Local\Programs\Microsoft VS Code'
            Install-Code 'D:\Portable\VSCode'
            Add-Process 'E:\Elsewhere\Code.exe' -Session ($global:Fake.Session + 1) | Out-Null
            Install-Code 'E:\Elsewhere'
            Add-Process 'D:\Portable\VSCode\Code.exe' | Out-Null
            (Find-QuorvelApp 'claude').Root | Should -Be 'D:\Portable\VSCode'
        }

        It 'skips a Code.exe without bin\code.cmd and takes the next candidate' {
            Install-Code 'C:\Users\me\AppData\Local\Programs\Microsoft VS Code' -WithoutLauncher
            Install-Code 'C:\Program Files (x86)\Microsoft VS Code'
            $app = Find-QuorvelApp 'claude'
            $app.Executable | Should -Be 'C:\Program Files (x86)\Microsoft VS Code\Code.exe'
            $app.AppId | Should -Be ''
        }

        It 'looks at the fixed drives before Program Files' {
            Install-Code 'C:\Program Files\Microsoft VS Code'
            $folder = ($script:Drive.RootDirectory.FullName.TrimEnd('\') + '\Quorvel\VSCode')
            Install-Code $folder
            (Find-QuorvelApp 'claude').Root | Should -Be $folder
        }

        It 'takes Program Files before Program Files (x86)' {
            Install-Code 'C:\Program Files (x86)\Microsoft VS Code'
            Install-Code 'C:\Program Files\Microsoft VS Code'
            (Find-QuorvelApp 'claude').Root | Should -Be 'C:\Program Files\Microsoft VS Code'
        }

        It 'reads App Paths, the user''s before the machine''s' {
            $key = '\Software\Microsoft\Windows\CurrentVersion\App Paths\Code.exe'
            $global:Fake.Registry["HKLM:$key"] = 'F:\Machine\Code.exe'
            $global:Fake.Registry["HKCU:$key"] = 'G:\User\Code.exe'
            Install-Code 'F:\Machine'
            Install-Code 'G:\User'
            (Find-QuorvelApp 'claude').Root | Should -Be 'G:\User'
            $global:Fake.Files = @($global:Fake.Files | Where-Object { $_ -notlike 'G:*' })
            (Find-QuorvelApp 'claude').Root | Should -Be 'F:\Machine'
        }

        It 'goes two folders up from code.cmd on the command path' {
            $global:Fake.CodeCmd = 'H:\Tools\VS Code\bin\code.cmd'
            Install-Code 'H:\Tools\VS Code'
            (Find-QuorvelApp 'claude').Executable | Should -Be 'H:\Tools\VS Code\Code.exe'
        }

        It 'returns nothing when no candidate is a real install' {
            Install-Code 'C:\Program Files\Microsoft VS Code' -WithoutLauncher
            Find-QuorvelApp 'claude' | Should -BeNullOrEmpty
        }
    }

    Describe 'The lifecycle scripts' {
        BeforeEach {
            $global:Fake.Packages = @(New-Package 'OpenAI.Codex' 'OpenAI.Codex_2p2nqsd0c76g0' '1.0.10.0' $global:Fake.CodexRoot)
            $global:Fake.Manifests['OpenAI.Codex|1.0.10.0|OpenAI.Codex_2p2nqsd0c76g0'] = New-Manifest @('App=app\ChatGPT.exe')
            $global:Fake.StartShows = "$($global:Fake.CodexRoot)\app\ChatGPT.exe"
        }

        It 'restart-codex stops only my processes of this session, starts the app and exits 0' {
            $mine = Add-Process "$($global:Fake.CodexRoot)\app\ChatGPT.exe"
            $helper = Add-Process "$($global:Fake.CodexRoot)\app\resources\codex.exe"
            $otherUser = Add-Process "$($global:Fake.CodexRoot)\app\ChatGPT.exe" -Owner 'S-1-5-21-2000'
            $otherSession = Add-Process "$($global:Fake.CodexRoot)\app\ChatGPT.exe" -Session ($global:Fake.Session + 1)
            $outside = Add-Process 'C:\Windows\notepad.exe'
            $env:ELECTRON_RUN_AS_NODE = '1'
            try {
                Invoke-Text 'restart-codex' $script:Texts['restart-codex'] | Should -Be 0
                $env:ELECTRON_RUN_AS_NODE | Should -Be '1'
            } finally {
                Remove-Item Env:ELECTRON_RUN_AS_NODE
            }
            $mine.Alive, $helper.Alive | Should -Be @($false, $false)
            $otherUser.Alive, $otherSession.Alive, $outside.Alive | Should -Be @($true, $true, $true)
            $otherUser.Stops + $otherSession.Stops + $outside.Stops | Should -Be 0
            $global:Fake.Started.Count | Should -Be 1
            $global:Fake.Started[0].FilePath | Should -Be "$env:SystemRoot\explorer.exe"
            $global:Fake.Started[0].ArgumentList | Should -Be 'shell:AppsFolder\OpenAI.Codex_2p2nqsd0c76g0!App'
            $global:Fake.Started[0].Electron | Should -BeNullOrEmpty
        }

        It '<Name> exits <Code> when the Codex app is not installed' -ForEach @(
            @{ Name = 'restart-codex'; Code = 2 }
            @{ Name = 'stop-codex'; Code = 0 }
        ) {
            $global:Fake.Packages = @(New-Package 'OpenAI.Codex' 'OpenAI.Codex_other' '1.0.0.0' 'C:\Other')
            Invoke-Text $Name $script:Texts[$Name] | Should -Be $Code
            $global:Fake.Started.Count | Should -Be 0
        }

        It 'stop-codex closes the app without starting it' {
            $mine = Add-Process "$($global:Fake.CodexRoot)\app\ChatGPT.exe"
            Invoke-Text 'stop-codex' $script:Texts['stop-codex'] | Should -Be 0
            $mine.Alive | Should -BeFalse
            $global:Fake.Started.Count | Should -Be 0
        }

        It '<Name> exits 1 when a process will not die, after five attempts' -ForEach @(
            @{ Name = 'restart-codex' }
            @{ Name = 'stop-codex' }
        ) {
            $stubborn = Add-Process "$($global:Fake.CodexRoot)\app\ChatGPT.exe" -Stubborn
            Invoke-Text $Name $script:Texts[$Name] | Should -Be 1
            $stubborn.Stops | Should -Be 5
            $global:Fake.Started.Count | Should -Be 0
        }

        It 'exits 1 when the started app never shows a process' {
            $global:Fake.StartShows = $null
            Invoke-Text 'restart-codex' $script:Texts['restart-codex'] | Should -Be 1
            $global:Fake.Started.Count | Should -Be 1
            Should -Invoke Start-Sleep -Times 15 -Exactly -ParameterFilter { $Milliseconds -eq 800 }
        }

        # Helpers exit right after a stop and come and go while the app starts:
        # one that has gone before its owner is read is no failure.
        It 'exits <Code> when a process <Case>' -ForEach @(
            @{ Case = 'exits before the stop reads its owner'; Check = 'error'; Exits = $true; Phase = 'stop'; Code = 0 }
            @{ Case = 'exits as its owner is read (return value 8)'; Check = 8; Exits = $true; Phase = 'stop'; Code = 0 }
            @{ Case = 'of the start exits before its owner is read'; Check = 'error'; Exits = $true; Phase = 'start'; Code = 0 }
            @{ Case = 'that still runs cannot tell its owner'; Check = 'error'; Exits = $false; Phase = 'stop'; Code = 1 }
            @{ Case = 'that still runs answers return value 2'; Check = 2; Exits = $false; Phase = 'stop'; Code = 1 }
        ) {
            $mine = Add-Process "$($global:Fake.CodexRoot)\app\ChatGPT.exe"
            $helper = @{ Path = "$($global:Fake.CodexRoot)\app\resources\codex.exe"; OwnerCheck = $Check
                ExitsWhenAsked = $Exits }
            if ($Phase -eq 'stop') { Add-Process @helper | Out-Null } else { $global:Fake.StartHelper = $helper }
            Invoke-Text 'restart-codex' $script:Texts['restart-codex'] | Should -Be $Code
            # A failure ends the run at the listing: nothing is stopped or started.
            $mine.Alive | Should -Be ($Code -ne 0)
            $global:Fake.Started.Count | Should -Be ([int]($Code -eq 0))
        }

        It 'leaves alone a process whose id passed to another program after the listing' {
            $mine = Add-Process "$($global:Fake.CodexRoot)\app\ChatGPT.exe"
            $reused = Add-Process "$($global:Fake.CodexRoot)\app\resources\codex.exe" -ReusedBy 'C:\Windows\System32\notepad.exe'
            Invoke-Text 'stop-codex' $script:Texts['stop-codex'] | Should -Be 0
            $mine.Alive | Should -BeFalse
            $reused.Stops | Should -Be 0
            $reused.Alive | Should -BeTrue
        }

        It 'exits 1 when the manifest has no matching executable' {
            $global:Fake.Manifests['OpenAI.Codex|1.0.10.0|OpenAI.Codex_2p2nqsd0c76g0'] = New-Manifest @('App=app\Other.exe')
            Invoke-Text 'restart-codex' $script:Texts['restart-codex'] | Should -Be 1
        }

        It 'restart-desktop restarts Claude Desktop' {
            $global:Fake.Packages = @(New-Package 'Claude' 'Claude_pzs8sxrjxfjjc' '1.0.0.0' 'C:\Apps\Claude')
            $global:Fake.Manifests['Claude|1.0.0.0|Claude_pzs8sxrjxfjjc'] = New-Manifest @('Claude=app\Claude.exe')
            $global:Fake.StartShows = 'C:\Apps\Claude\app\Claude.exe'
            $old = Add-Process 'C:\Apps\Claude\app\Claude.exe'
            Invoke-Text 'restart-desktop' $script:Texts['restart-desktop'] | Should -Be 0
            $old.Alive | Should -BeFalse
            $global:Fake.Started[0].ArgumentList | Should -Be 'shell:AppsFolder\Claude_pzs8sxrjxfjjc!Claude'
        }
    }

    Describe 'The VS Code scripts' {
        BeforeEach {
            $script:SavedLocal = $env:LOCALAPPDATA
            $env:LOCALAPPDATA = 'C:\Users\me\AppData\Local'
            $script:CodeFolder = 'C:\Users\me\AppData\Local\Programs\Microsoft VS Code'
            $global:Fake.Files = @("$script:CodeFolder\Code.exe", "$script:CodeFolder\bin\code.cmd")
            $global:Fake.StartShows = "$script:CodeFolder\Code.exe"
        }
        AfterEach { $env:LOCALAPPDATA = $script:SavedLocal }

        It 'restart-vscode starts Code through cmd with the path only in the environment' {
            $old = Add-Process "$script:CodeFolder\Code.exe"
            Invoke-Text 'restart-vscode' $script:Texts['restart-vscode'] | Should -Be 0
            $old.Alive | Should -BeFalse
            $global:Fake.Started.Count | Should -Be 1
            $global:Fake.Started[0].FilePath | Should -Be "$env:SystemRoot\System32\cmd.exe"
            $global:Fake.Started[0].ArgumentList | Should -Be '/d /v:off /s /c "start "" "%QUORVEL_CODE_EXE%" --locale=zh-cn >nul 2>&1"'
            $global:Fake.Started[0].CodeExe | Should -Be "$script:CodeFolder\Code.exe"
            $env:QUORVEL_CODE_EXE | Should -BeNullOrEmpty
        }

        It 'restart-vscode exits 1 when cmd fails' {
            $global:Fake.StartExitCode = 1
            Invoke-Text 'restart-vscode' $script:Texts['restart-vscode'] | Should -Be 1
            $env:QUORVEL_CODE_EXE | Should -BeNullOrEmpty
        }

        It 'stop-vscode closes VS Code and starts nothing' {
            $old = Add-Process "$script:CodeFolder\Code.exe"
            Invoke-Text 'stop-vscode' $script:Texts['stop-vscode'] | Should -Be 0
            $old.Alive | Should -BeFalse
            $global:Fake.Started.Count | Should -Be 0
        }

        It '<Name> exits 2 when VS Code is not found' -ForEach @(
            @{ Name = 'restart-vscode' }
            @{ Name = 'stop-vscode' }
        ) {
            $global:Fake.Files = @("$script:CodeFolder\Code.exe")
            Invoke-Text $Name $script:Texts[$Name] | Should -Be 2
        }
    }
}
